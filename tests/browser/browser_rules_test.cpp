/*
 * Checks which addresses the browser refuses, how file paths become URLs, how images are read out
 * of MHTML, how answer scripts are quoted and how images are downloaded. Most tests send a table
 * of named cases through one function and compare the whole result, with SCOPED_TRACE putting the
 * case's name into a failure. Only the download test needs a setup: it registers its handlers on a
 * loopback server, starts it and then asks it for the addresses the cases use. In both image
 * lookups an empty string means that no image was found.
 */
#include "browser/navigation_guard.h"
#include "browser/page_images.h"
#include "platform/text_helpers.h"
#include "tests/support/loopback_http.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(AddressGuard, RefusedSchemesAnywhereInCaseButOnlyAtTheStart)
{
    struct Case {
        const char *name;
        const char *address;
        bool refused;
    };
    // The literal with control characters is split in two because a hex escape takes in every hex
    // digit after it: unsplit, the "c" of "chrome" would become part of \x1f.
    const Case kCases[] = {
        {"javascript_with_blanks", "  JavaScript:void(0) \t", true},
        {"view_source_upper", "VIEW-SOURCE:http://example.com/", true},
        {"devtools", "devtools://devtools/bundled/inspector.html", true},
        {"edge_mixed_case", "Edge://settings", true},
        {"chrome", "chrome://version", true},
        {"control_chars_before",
         "\x01\x1f"
         "chrome:gpu",
         true},
        {"prefix_after_host", "https://example.com/chrome:x?javascript:1", false},
        {"about_blank", "about:blank", false},
        {"file_url", "file:///tmp/a.html", false},
        {"web_address", "http://127.0.0.1:8080/page.html", false},
        {"empty", "", false},
        {"similar_scheme", "edgex://a", false},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsRefusedAddress(QString::fromUtf8(c.address)), c.refused);
    }
}

TEST(AddressGuard, TrimsOnlyBlanksAndControlCharacters)
{
    // Blanks and control characters are mixed at both ends and must go in any order, while the
    // blank inside stays.
    EXPECT_EQ(TrimControl(QStringLiteral(" \r\n\tabc d\x02 ")), QStringLiteral("abc d"));
    // U+3000 is white space to Qt, so QString::trimmed() would remove it; this check fails if the
    // trim is replaced by that.
    EXPECT_EQ(TrimControl(QString(QChar(0x3000)) + "x"), QString(QChar(0x3000)) + "x");
}

TEST(AddressGuard, OpenedFileUrl)
{
    // Backslashes turn into slashes and a drive path gets three slashes in front. The next path
    // brings its own leading slash and must not end up with four. Blanks are not percent-encoded
    // in either.
    EXPECT_EQ(OpenedFileUrl(QStringLiteral("C:\\My Docs\\a.html")), QStringLiteral("file:///C:/My Docs/a.html"));
    EXPECT_EQ(OpenedFileUrl(QStringLiteral("/home/u/My Docs/a.html")), QStringLiteral("file:///home/u/My Docs/a.html"));
}

// One MHTML part as the browser writes it, with a body of several lines.
QString Part(const QString &headers, const QString &body, bool boundaryAfter = true)
{
    // The headers already end in a line break, so the one added here makes the empty line that
    // separates them from the body. Without the boundary the body runs to the end of the text.
    return headers + "\r\n" + body + (boundaryAfter ? "\r\n------MultipartBoundary--abc--\r\n" : "");
}

TEST(PageImages, FindImageInMhtml)
{
    const QString url = QStringLiteral("http://h/a.jpg");
    // Puts other text and a boundary line ahead of the part, so that its headers do not begin the
    // document.
    const QString head = QStringLiteral("From: <x>\r\n------MultipartBoundary--abc----\r\n");
    struct Case {
        const char *name;
        QString mhtml;
        QString want;
    };
    const Case kCases[] = {
        {"jpeg_multiline_body",
         head +
             Part("Content-Type: image/jpeg\r\nContent-Transfer-Encoding: base64\r\nContent-Location: " + url + "\r\n",
                  "QUJD\r\nREVG\r\n"),
         "data:image/jpeg;base64,QUJDREVG"},
        {"no_type_line_is_png",
         head + Part("Content-Transfer-Encoding: base64\r\nContent-Location: " + url + "\r\n", "QUJD"),
         "data:image/png;base64,QUJD"},
        {"quoted_printable_not_found",
         head +
             Part("Content-Type: image/gif\r\nContent-Transfer-Encoding: quoted-printable\r\nContent-Location: " + url +
                      "\r\n",
                  "QUJD"),
         ""},
        {"folded_location_found_after_unfolding",
         UnfoldMhtml(head +
                     Part("Content-Type: image/gif\r\nContent-Transfer-Encoding: base64\r\nContent-Location: "
                          "http://h/\r\n a.jpg\r\n",
                          "R0lG")),
         "data:image/gif;base64,R0lG"},
        {"location_at_first_character", Part("Content-Location: " + url + "\r\n", "QUJD"), ""},
        {"no_empty_line_after_headers",
         head + "Content-Transfer-Encoding: base64\r\nContent-Location: " + url +
             "\r\nQUJD\r\n------MultipartBoundary--abc--",
         ""},
        {"last_part_without_boundary",
         head + Part("Content-Transfer-Encoding: base64\r\nContent-Location: " + url + "\r\n", "QUJD", false), ""},
        {"other_location",
         head + Part("Content-Transfer-Encoding: base64\r\nContent-Location: http://h/b.jpg\r\n", "QUJD"), ""},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FindImageInMhtml(c.mhtml, url), c.want);
    }
}

TEST(PageImages, AnswerScriptsCarryTheirValuesAsScriptLiterals)
{
    // The backslash is doubled and the line feed becomes an escape, so neither can break the
    // script's literal; the single quote needs no escape between double quotes.
    EXPECT_EQ(ImageAnswerScript(QStringLiteral("k'1\\\n"), QStringLiteral("data:x")),
              QStringLiteral("window.__quorvelReceiveImageBase64(\"k'1\\\\\\n\",\"data:x\");"));
    // A null string still yields a complete call with an empty literal, not a call with one
    // argument less.
    EXPECT_EQ(ImageAnswerScript(QStringLiteral("k"), QString()),
              QStringLiteral("window.__quorvelReceiveImageBase64(\"k\",\"\");"));
    // Backslash, double quote, CR, LF: eight characters in the literal.
    EXPECT_EQ(ClipboardAnswerScript(QStringLiteral("\\\"\r\n")),
              QStringLiteral("window.__quorvelReceiveClipboard(\"\\\\\\\"\\r\\n\");"));
    EXPECT_EQ(ClipboardAnswerScript(QString()), QStringLiteral("window.__quorvelReceiveClipboard(\"\");"));
}

TEST(ImageDownload, OnlyImagesWithStatus200AndABodyWithinTheBound)
{
    testsupport::LoopbackHttpServer server;
    // The length is given because the bytes hold a NUL, at which a plain C string would end.
    const std::string bytes("\x89PNG\r\n\x1a\n\x00\x01", 10);
    // The inner lambda copies status and body because the server runs it after this call has
    // returned. The type is copied as a pointer only, so pass a literal.
    auto answer = [](int status, std::string body, const char *type) {
        return [=](const httplib::Request &, httplib::Response &res) {
            res.status = status;
            res.set_content(body, type);
        };
    };
    server.server().Get("/ok.png", answer(200, bytes, "image/png; charset=binary"));
    server.server().Get("/no-content", answer(204, "", "image/png"));
    server.server().Get("/missing.png", answer(404, bytes, "image/png"));
    server.server().Get("/empty.png", answer(200, "", "image/png"));
    server.server().Get("/page.html", answer(200, "<p>", "text/html"));
    server.server().Get("/upper.png", answer(200, bytes, "Image/PNG"));
    server.server().Get(
        "/moved", [&](const httplib::Request &, httplib::Response &res) { res.set_redirect("file:///etc/hostname"); });
    // The largest image taken, and one byte more: declared, and coming in pieces of undeclared length.
    const std::string largest(static_cast<size_t>(kImageMaxBytes), 'i');
    server.server().Get("/largest.png", answer(200, largest, "image/png"));
    server.server().Get("/too-large.png", answer(200, largest + 'i', "image/png"));
    server.server().Get("/too-large-chunked.png", [&](const httplib::Request &, httplib::Response &res) {
        res.set_chunked_content_provider("image/png", [&](size_t offset, httplib::DataSink &sink) {
            // At an offset equal to the bound one more piece still goes out, so the body ends past
            // it. With >= a bound that is a multiple of the 1 MiB piece would be met exactly, and
            // the image would not be too large.
            if (offset > static_cast<size_t>(kImageMaxBytes))
                sink.done();
            else
                sink.write(largest.data(), std::min<size_t>(largest.size(), 1 << 20));
            return true;
        });
    });
    ASSERT_TRUE(server.Start());
    struct Case {
        const char *name;
        std::string url;
        QString want;
    };
    // The first case also shows that "; charset=binary" is dropped from the type and that the NUL
    // byte survives. Failures of every kind, a refused connection included, give the empty string
    // and no exception.
    const Case kCases[] = {
        {"png_with_parameter", server.url("/ok.png"),
         "data:image/png;base64," + QString::fromLatin1(QByteArray(bytes.data(), 10).toBase64())},
        {"status_204", server.url("/no-content"), ""},
        {"status_404", server.url("/missing.png"), ""},
        {"empty_body", server.url("/empty.png"), ""},
        {"not_an_image", server.url("/page.html"), ""},
        {"type_case_matters", server.url("/upper.png"), ""},
        {"redirect_to_file_refused", server.url("/moved"), ""},
        {"file_scheme_refused", "file:///etc/hostname", ""},
        {"nobody_listening", "http://127.0.0.1:1/x.png", ""},
        {"largest_image", server.url("/largest.png"),
         "data:image/png;base64," + QString::fromLatin1(QByteArray::fromStdString(largest).toBase64())},
        {"image_past_the_bound", server.url("/too-large.png"), ""},
        {"chunked_image_past_the_bound", server.url("/too-large-chunked.png"), ""},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DownloadImageAsDataUrl(QString::fromStdString(c.url)), c.want);
    }
}

} // namespace
