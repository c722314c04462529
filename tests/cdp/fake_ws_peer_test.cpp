// The scripted peer of the DevTools tests ends with the test that made it: a test that leaves early (a
// failed assertion before the step its peer waits for) is not held up by the peer's script.
#include "cdp/ws_transport.h"
#include "tests/cdp/fake_ws_peer.h"

#include <gtest/gtest.h>

#include <optional>

TEST(FakeWsPeer, DestructionReleasesTheScriptsWaits)
{
    struct Case {
        const char *name;
        FakeWsPeer::Script (*script)(std::optional<bool> &released);
    };
    const Case cases[] = {
        // A flag that the test would have set further down.
        {"waiting_for_the_test",
         [](std::optional<bool> &released) -> FakeWsPeer::Script {
             return [&released](FakeWsPeer::Conn &conn) {
                 conn.Await([] { return false; });
                 released = conn.ReleasedByEnd();
             };
         }},
        // A frame that the client, which stays connected, never sends.
        {"waiting_for_a_frame",
         [](std::optional<bool> &released) -> FakeWsPeer::Script {
             return [&released](FakeWsPeer::Conn &conn) {
                 FakeWsPeer::Frame f;
                 conn.ReadFrame(&f);
                 released = conn.ReleasedByEnd();
             };
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<bool> released;
        TDevToolsConnection conn;
        {
            FakeWsPeer peer;
            ASSERT_TRUE(peer.Start(c.script(released)));
            WS_Connect(conn, QString::fromStdString(peer.url()));
            ASSERT_TRUE(conn.Channel);
        }
        ASSERT_TRUE(released.has_value()) << "the script never ran";
        EXPECT_TRUE(*released) << "the script's wait ran out of patience instead of ending with the peer";
        WS_Close(conn);
    }
}
