// The main of every test program: a Qt core application (a widgets application for GUI programs) for
// code that needs an event loop, and an environment that ends the shared peers (browser, SQL server) and
// reports leaks after the last test.
#include "beside/standard_descriptors.h"
#include "tests/support/chromium.h"
#include "tests/support/mariadb.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#ifdef QUORVEL_TEST_GUI
#include <QApplication>
using TestApplication = QApplication;
#else
using TestApplication = QCoreApplication;
#endif

namespace {

class SharedPeers : public testing::Environment
{
public:
    void TearDown() override
    {
        testsupport::HeadlessChromium::ShutdownShared();
        testsupport::MariaDbServer::ShutdownShared();
    }
};

} // namespace

int main(int argc, char **argv)
{
    if (!OpenStandardDescriptors())
        return 1;
    testing::InitGoogleTest(&argc, argv);
#ifdef QUORVEL_TEST_GUI
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts); // the embedded browser needs it first
#endif
    TestApplication app(argc, argv);
    testing::AddGlobalTestEnvironment(new SharedPeers); // gtest takes ownership
    return RUN_ALL_TESTS();
}
