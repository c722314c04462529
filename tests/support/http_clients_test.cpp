// The HTTP client check, run on small trees of its own: it must pass clients made by the policy that set
// only their request, and name file and line of every client made, copied, wiped or loosened past it.
#include "tests/support/subprocess.h"
#include "tests/support/tree_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using namespace testsupport;

namespace {

// The four rows cover the folders that the trees below put sources in: platform, net, tools and
// tests/net. A row without a library has "-" in its place.
constexpr const char *kArrows = "platform  lib_platform :\n"
                                "net       lib_net      : platform\n"
                                "tools     -            : platform\n"
                                "tests/net -            : net platform\n";

// The tree that every case starts from; it has to pass as it stands, or a failing case would prove
// nothing. Of its six files the check counts four: the policy's header and source,
// http_transfer.cpp and net/fetch.cpp. The arrows table and the test source are left out of that
// number. The policy's source sets CURLOPT_SSL_VERIFYPEER, the same option that the case
// policy_loosened expects to be refused in net/other.cpp.
const TreeFiles kSoundTree = {
    {"cmake/module_arrows.txt", kArrows},
    {"platform/http_client_policy.h", "#pragma once\n#include <curl/curl.h>\n"},
    {"platform/http_client_policy.cpp",
     "CURL *h = curl_easy_init();\n"
     "curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);\n"
     "curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, \"http,https\");\n"},
    {"platform/http_transfer.cpp",
     "#include \"platform/http_client_policy.h\"\n"
     "const HttpClientHandle h = NewHttpClient(policy, &error);\n"
     "char errorBuffer[CURL_ERROR_SIZE] = {};\n"
     "curl_easy_setopt(h.get(), CURLOPT_URL, u.constData()); curl_easy_setopt(h.get(), CURLOPT_USERAGENT, ua);\n"
     "curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, OnBody);\n"
     "curl_easy_perform(h.get());\n"},
    {"net/fetch.cpp",
     "#include \"platform/http_transfer.h\"\nconst HttpTransferResult answer = HttpTransfer(request);\n"},
    // The tests' own clients talk to their own loopback peers.
    {"tests/net/fetch_test.cpp",
     "CURL *raw = curl_easy_init();\ncurl_easy_setopt(raw, CURLOPT_CAINFO, ca);\nhttplib::Client "
     "client(\"127.0.0.1\");\n"},
};

} // namespace

TEST(HttpClients, FixtureTrees)
{
    // The wanted texts are looked up as parts of the output, so a case may cut a message short, as
    // "tools/get.cpp:1: httplib::Client is" does.
    struct Case {
        const char *name;
        TreeFiles files; // written over the sound tree
        bool passes;
        std::vector<std::string> wantOutput;
        const char *removed = nullptr; // a file of the sound tree taken away
    };
    const Case cases[] = {
        {"sound_tree", {}, true, {"HTTP clients hold to the policy: 4 files"}},
        {"handle_made_past_the_policy",
         {{"net/other.cpp", "// two clients\n\nstd::unique_ptr<CURL, Free> h(curl_easy_init ());\n"}},
         false,
         {"net/other.cpp:3: curl_easy_init outside platform/http_client_policy.cpp"}},
        {"handle_copied_or_wiped",
         {{"net/other.cpp", "CURL *copy = curl_easy_duphandle(h.get());\ncurl_easy_reset(h.get());\n"}},
         false,
         {"net/other.cpp:1: curl_easy_duphandle outside", "net/other.cpp:2: curl_easy_reset outside"}},
        {"transfer_run_past_the_one_transfer",
         {{"net/other.cpp",
           "// its own loop\ncurl_easy_perform (h.get());\nCURLM *m = x; curl_multi_perform(m, &running);\n"}},
         false,
         {"net/other.cpp:2: curl_easy_perform outside platform/http_transfer.cpp; run the request with HttpTransfer",
          "net/other.cpp:3: curl_multi_perform outside platform/http_transfer.cpp"}},
        {"policy_loosened",
         {{"net/other.cpp",
           "curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);\n"
           "curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L); curl_easy_setopt(h, CURLOPT_PROXY, p);\n"}},
         false,
         {"net/other.cpp:1: sets CURLOPT_SSL_VERIFYPEER, which is not a request's own",
          "net/other.cpp:2: sets CURLOPT_TIMEOUT_MS", "net/other.cpp:2: sets CURLOPT_PROXY"}},
        // An option the list does not know yet fails too, so that it is looked at before it goes in.
        {"option_no_request_needs",
         {{"tools/probe.cpp", "#include <array>\ncurl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, Tune);\n"}},
         false,
         {"tools/probe.cpp:2: sets CURLOPT_SSL_CTX_FUNCTION"}},
        {"client_of_another_library",
         {{"net/qt.h", "#pragma once\nclass X { QNetworkAccessManager manager; };\n"},
          {"tools/get.cpp", "httplib::Client client(host);\nhttplib::SSLClient secure(host);\n"}},
         false,
         {"net/qt.h:2: QNetworkAccessManager is an HTTP client past the program's policy",
          "tools/get.cpp:1: httplib::Client is", "tools/get.cpp:2: httplib::SSLClient is"}},
        {"transfer_missing",
         {},
         false,
         {"platform/http_transfer.cpp: missing; every HTTP transfer runs there"},
         "platform/http_transfer.cpp"},
        {"policy_missing",
         {},
         false,
         {"platform/http_client_policy.cpp: missing; every HTTP client is made there"},
         "platform/http_client_policy.cpp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew in each round, so that no file of one case is seen by the next.
        TempDir tree("http-clients");
        const std::filesystem::path root(tree.path());
        WriteTreeFiles(root, kSoundTree);
        // The cases add paths that the sound tree does not have, so the bad client stands beside
        // the good ones and the check has to tell them apart.
        WriteTreeFiles(root, c.files);
        // Comes last, since the file has to be written before it can be taken away. A path that
        // does not exist is no error for remove; the case would then fail below, because the check
        // finds nothing missing.
        if (c.removed)
            std::filesystem::remove(root / c.removed);
        const std::string outputFile = tree / "output.txt";
        // CMake runs the check as a script, and the -D definition has to stand before -P for the
        // script to see it. SOURCE_DIR points the check at the small tree instead of the
        // repository.
        const int exitCode =
            RunToEnd({QUORVEL_CMAKE, "-DSOURCE_DIR=" + tree.path(), "-P", QUORVEL_HTTP_CLIENTS_CHECK}, outputFile);
        const std::string output = ReadAll(outputFile);
        // Any nonzero exit code counts as a refusal; the wanted texts then show that it was
        // refused for the right reason. EXPECT lets both be reported in one run.
        EXPECT_EQ(exitCode == 0, c.passes) << output;
        for (const std::string &want : c.wantOutput)
            EXPECT_NE(output.find(want), std::string::npos) << "want: " << want << "\noutput:\n" << output;
    }
}
