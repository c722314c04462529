/*
 * Builds the shared record on the first call, after the thread check.
 */
#include "scripting/bridge_host_links.h"

#include "platform/ui_thread.h"

BridgeHostLinks &BridgeHost()
{
    AssertUiThread("BridgeHost");
    static BridgeHostLinks host;
    return host;
}
