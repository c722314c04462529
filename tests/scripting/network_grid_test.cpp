// The network request table and its grid: rows by request id, cell texts, the empty form, the host
// column, and what views of the grid model hear while it changes.
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "cdp/network_grid.h"
#include "cdp/network_monitor.h"
#include "platform/string_grid.h"
#include "tests/cdp/cdpcore_fixture.h"
#include "tests/scripting/message_state.h"

#include <QLocale>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

// The position in this list is the column number used throughout the tests: 1 is State, 3 Status,
// 9 Size and 10 RequestId.
const QStringList kTitles = {"No",  "State", "Method", "Status", "Type",     "Domain",
                             "URL", "MIME",  "IP",     "Size",   "RequestId"};
// Width 0 hides column 10 from the user, but the column must exist because rows are looked up by
// the request id in it.
const std::vector<int> kWidths = {60, 60, 60, 60, 80, 100, 280, 100, 100, 60, 0};

// The empty form is the title row plus one blank data row, so an empty grid has RowCount 2, not 1.
// The size checks are ASSERTs because Cell throws outside the grid; a failed one leaves this
// helper but not the test that called it.
void ExpectEmptyForm(const TStringGrid &grid)
{
    ASSERT_EQ(grid.ColCount(), 11);
    ASSERT_EQ(grid.RowCount(), 2);
    EXPECT_EQ(grid.FixedRows(), 1);
    for (int col = 0; col < 11; ++col) {
        EXPECT_EQ(grid.Cell(col, 0), kTitles[col]);
        EXPECT_EQ(grid.ColWidth(col), kWidths[static_cast<size_t>(col)]);
        EXPECT_EQ(grid.Cell(col, 1), "");
    }
}

TNetRequest Request(const QString &id, const QString &state = "Request")
{
    TNetRequest r;
    r.RequestId = id;
    r.State = state;
    return r;
}

// A parse failure is reported with its text, and the document is returned all the same. Callers
// keep it in a variable while a handler works on its RootObject.
JsonDocument Parsed(const QString &text)
{
    JsonDocument doc;
    EXPECT_TRUE(doc.Parse(text)) << text.toStdString();
    return doc;
}

} // namespace

TEST(NetworkGrid, ResetAndInitBringAnyGridToTheEmptyForm)
{
    TStringGrid grid;
    // Columns, rows and fixed rows all start larger than the empty form, and each cell is filled,
    // so anything left over shows up in the comparison.
    grid.SetColCount(14);
    grid.SetRowCount(40);
    grid.SetFixedRows(3);
    for (int row = 0; row < 40; ++row)
        for (int col = 0; col < 14; ++col)
            grid.SetCell(col, row, QString("r%1c%2").arg(row).arg(col));
    grid.SetColWidth(10, 500);

    ResetNetworkGrid(&grid);
    ExpectEmptyForm(grid);
    EXPECT_TRUE(grid.Redrawing());
    InitNetworkGrid(grid);
    ExpectEmptyForm(grid);

    // Init alone, from a grid with rows of requests.
    UpsertNetworkRow(grid, Request("a"));
    // Two requests make three rows, so Init has to drop a row as well as clear the cells.
    UpsertNetworkRow(grid, Request("b"));
    InitNetworkGrid(grid);
    ExpectEmptyForm(grid);

    ResetNetworkGrid(nullptr); // no grid: nothing happens
}

TEST(NetworkGrid, RowsByRequestId)
{
    TStringGrid grid;
    ResetNetworkGrid(&grid);
    InitNetworkGrid(grid);

    UpsertNetworkRow(grid, Request("A"));
    EXPECT_EQ(grid.RowCount(), 2);
    EXPECT_EQ(grid.Cell(0, 1), "1");
    UpsertNetworkRow(grid, Request("B"));
    EXPECT_EQ(grid.RowCount(), 3);
    EXPECT_EQ(grid.Cell(0, 2), "2");
    // An id that has a row is rewritten in place.
    UpsertNetworkRow(grid, Request("A", "Finished"));
    EXPECT_EQ(grid.RowCount(), 3);
    EXPECT_EQ(grid.Cell(0, 1), "1");
    EXPECT_EQ(grid.Cell(1, 1), "Finished");
    EXPECT_EQ(FindNetworkRowByRequestId(grid, "B"), 2);
    // Ids are compared with case, and -1 stands for no row.
    EXPECT_EQ(FindNetworkRowByRequestId(grid, "b"), -1);
    EXPECT_EQ(FindNetworkRowByRequestId(grid, "RequestId"), -1); // the title row is never searched

    // An empty id takes the blank row of the empty grid, and so does the next new id after it.
    InitNetworkGrid(grid);
    // A row with an empty id cannot be told from the blank one, so C overwrites it and RowCount
    // stays 2.
    UpsertNetworkRow(grid, Request(""));
    EXPECT_EQ(grid.RowCount(), 2);
    UpsertNetworkRow(grid, Request("C"));
    EXPECT_EQ(grid.RowCount(), 2);
    EXPECT_EQ(grid.Cell(10, 1), "C");
}

// The grid's index of a column answers as a scan from the first row would, whatever changed the grid.
TEST(NetworkGrid, IndexedColumnFollowsEveryChange)
{
    TStringGrid grid;
    grid.SetColCount(3);
    grid.SetRowCount(4);
    // The plain search that FindInColumn must agree with: first match at or after the given row,
    // else -1.
    const auto scan = [&grid](const QString &text, int from) {
        for (int row = from; row < grid.RowCount(); ++row)
            if (grid.Cell(2, row) == text)
                return row;
        return -1;
    };
    struct Case {
        const char *name;
        std::function<void()> change;
    };
    // The changes build on each other, so their order matters. After cells_set column 2 reads id0,
    // id1, id0, id1; cell_changed turns it into id0, x, id0, id1, so x is found in row 1 and id1
    // in row 3. After rows_removed row 3 is gone and id1 must give -1.
    const Case cases[] = {
        {"fresh_grid", [] {}},
        {"cells_set",
         [&] {
             for (int row = 0; row < 4; ++row)
                 grid.SetCell(2, row, QString("id%1").arg(row % 2));
         }},
        {"cell_changed", [&] { grid.SetCell(2, 1, "x"); }},
        {"other_column_changed", [&] { grid.SetCell(1, 1, "id0"); }},
        {"rows_added",
         [&] {
             grid.SetRowCount(9);
             grid.SetCell(2, 7, "x");
         }},
        {"rows_removed", [&] { grid.SetRowCount(3); }},
        {"column_removed_and_back",
         [&] {
             grid.SetColCount(2);
             grid.SetColCount(3);
         }},
        {"all_set_again",
         [&] {
             for (int row = 0; row < 3; ++row)
                 grid.SetCell(2, row, "x");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        // These searches run after each change, so an index built here has to follow the next
        // change too. The start row goes up to RowCount, one past the last row, where the answer
        // must be -1.
        for (const QString text : {"", "id0", "id1", "x", "none"})
            for (int from = 0; from <= grid.RowCount(); ++from)
                ASSERT_EQ(grid.FindInColumn(2, text, from), scan(text, from)) << text.toStdString() << " from " << from;
    }
    // Column 3 is one past the last of three; a bad column throws instead of giving -1, which
    // would read as not found.
    EXPECT_THROW(grid.FindInColumn(3, "x", 0), std::out_of_range);
}

TEST(NetworkGrid, CellTexts)
{
    struct Case {
        const char *name;
        TNetRequest r;
        int col;
        QString want;
    };
    TNetRequest full = Request("9.1", "Response");
    full.Method = "POST";
    full.Status = 200;
    full.ResourceType = "XHR";
    full.Host = "example.com";
    full.Url = "https://Example.com/a?b=1";
    full.MimeType = "application/json";
    full.RemoteIPAddress = "[::1]";
    // Seven digits, enough to show digit grouping or an exponent if the number formatting brought
    // one in.
    full.EncodedDataLength = 1048576;
    TNetRequest failed = Request("f", "Failed");
    failed.ErrorText = "net::ERR_ABORTED";
    TNetRequest fraction = Request("x");
    fraction.EncodedDataLength = 12.5;
    TNetRequest negative = Request("x");
    negative.Status = -1;
    negative.EncodedDataLength = -3;
    const Case cases[] = {
        {"status_200", full, 3, "200"},
        {"status_0_empty", Request("x"), 3, ""},
        {"status_negative_empty", negative, 3, ""},
        {"size_whole_bytes", full, 9, "1048576"},
        {"size_fraction", fraction, 9, "12.5"},
        {"size_0_empty", Request("x"), 9, ""},
        {"size_negative_empty", negative, 9, ""},
        {"failed_with_text", failed, 1, "Failed: net::ERR_ABORTED"},
        {"failed_without_text", Request("x", "Failed"), 1, "Failed"},
        {"url_unchanged", full, 6, "https://Example.com/a?b=1"},
        {"method", full, 2, "POST"},
        {"type", full, 4, "XHR"},
        {"domain", full, 5, "example.com"},
        {"mime", full, 7, "application/json"},
        {"ip", full, 8, "[::1]"},
        {"request_id", full, 10, "9.1"},
    };
    // Sizes are written with the default locale, so it is fixed first; otherwise 12.5 would depend
    // on the machine.
    QLocale::setDefault(QLocale::c());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new grid per case puts the request in row 1. Reset alone is enough to prepare it.
        TStringGrid grid;
        ResetNetworkGrid(&grid);
        UpsertNetworkRow(grid, c.r);
        EXPECT_EQ(grid.Cell(c.col, 1), c.want);
    }
    // The user's decimal separator, and no digit grouping.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    TStringGrid grid;
    ResetNetworkGrid(&grid);
    UpsertNetworkRow(grid, fraction);
    UpsertNetworkRow(grid, full);
    EXPECT_EQ(grid.Cell(9, 1), "12,5");
    // German grouping would give 1.048.576; the cell must hold the bare digits.
    EXPECT_EQ(grid.Cell(9, 2), "1048576");
    // The default locale belongs to the whole process, so later tests would otherwise keep the
    // German one.
    QLocale::setDefault(QLocale::system());
}

TEST(NetworkGrid, HostOfUrl)
{
    struct Case {
        const char *name;
        QString url;
        QString want;
    };
    // The host starts after "://", or at the beginning if there is none, and ends at the first
    // colon or slash: about:blank gives about, and port 8443 is cut off. ASCII capitals are
    // lowered, others such as Ä stay.
    const Case cases[] = {
        {"secure_capitals_port_path", "https://WWW.Example.COM:8443/Path/x.js", "www.example.com"},
        {"empty", "", ""},
        {"no_scheme_separator", "about:blank", "about"},
        {"query_right_after_host", "http://host?q=/x", "host?q="},
        {"user_info_kept", "http://user:pw@host/", "user"},
        {"non_ascii_unchanged", "http://ÄBC.example/", "Äbc.example"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ExtractHostFromUrl(c.url), c.want);
    }
}

TEST(NetworkGrid, ViewsHearRowsAsTheyComeAndOneResetForARebuild)
{
    TStringGrid grid;
    ResetNetworkGrid(&grid);
    // The model's rowCount leaves out the title row that RowCount includes, so model row 0 is grid
    // row 1. The titles come through headerData instead.
    EXPECT_EQ(grid.rowCount(), 1);
    EXPECT_EQ(grid.columnCount(), 11);
    EXPECT_EQ(grid.headerData(6, Qt::Horizontal).toString(), "URL");

    // The spies are attached after the first reset, so its signals are not counted.
    QSignalSpy resets(&grid, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&grid, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(&grid, &QAbstractItemModel::dataChanged);
    QSignalSpy widths(&grid, &TStringGrid::columnWidthChanged);

    UpsertNetworkRow(grid, Request("A"));
    EXPECT_EQ(inserted.count(), 0); // the blank row is reused
    UpsertNetworkRow(grid, Request("B"));
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(grid.rowCount(), 2);
    EXPECT_EQ(grid.data(grid.index(1, 10)).toString(), "B");
    EXPECT_GT(changed.count(), 0);
    EXPECT_EQ(resets.count(), 0);

    changed.clear();
    ResetNetworkGrid(&grid);
    // A rebuild is announced as one model reset; cell signals beside it would make views update
    // for rows that are being replaced.
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(widths.count(), 0);
    EXPECT_EQ(grid.rowCount(), 1);

    grid.SetColWidth(6, 300);
    ASSERT_EQ(widths.count(), 1);
    // The second argument of the signal is the new width.
    EXPECT_EQ(widths.at(0).at(1).toInt(), 300);

    // The grid is back to two rows, so two fixed rows would leave no data row. Three were accepted
    // earlier in a grid of 40.
    EXPECT_THROW(grid.SetFixedRows(2), std::invalid_argument);
    EXPECT_THROW(grid.Cell(11, 0), std::out_of_range);
}

TEST(NetworkMonitor, EventsMakeAndChangeRecords)
{
    // Must come before any handler call: it resets the session and registers the grid the handlers
    // write to.
    MainWindowStandIn form;
    LogCapture log;
    const auto handle = [](void (*handler)(const JsonValue *), const QString &message) {
        JsonDocument doc = Parsed(message);
        handler(doc.RootObject());
    };
    // The extra text goes inside params, right after the request object, so it has to begin with a
    // comma.
    const auto willBeSent = [&](const QString &id, const QString &url, const QString &type, const QString &extra = "") {
        handle(HandleNetworkRequestWillBeSent,
               R"({"method":"Network.requestWillBeSent","params":{"requestId":")" + id +
                   R"(","loaderId":"L1","type":")" + type + R"(","request":{"url":")" + url + R"(","method":"GET"})" +
                   extra + "}}");
    };

    // Messages without params, and events for ids the monitor has not seen, change nothing.
    handle(HandleNetworkRequestWillBeSent, R"({"method":"Network.requestWillBeSent"})");
    handle(HandleNetworkResponseReceived, R"({"params":{"requestId":"nope","response":{"status":200}}})");
    handle(HandleNetworkLoadingFinished, R"({"params":{"requestId":"nope","encodedDataLength":5}})");
    // An id alone is not enough: without a request object no record is made.
    handle(HandleNetworkRequestWillBeSent, R"({"params":{"requestId":"noreq","type":"Script"}})");
    EXPECT_TRUE(g_NetRequests.empty());
    EXPECT_EQ(form.grid.Cell(10, 1), "");
    EXPECT_TRUE(log.lines.isEmpty());

    willBeSent("1", "https://Host.example:8443/a", "Document", R"(,"initiator":{"type":"other"})");
    EXPECT_EQ(g_NetRequests["1"].Host, "host.example");
    EXPECT_EQ(g_NetRequests["1"].InitiatorType, "other");
    willBeSent("2", "http://b/x", "Script");
    EXPECT_EQ(g_NetRequests["2"].InitiatorType, "");

    // A response without url empties Url and keeps the host; one without status leaves Status 0.
    handle(
        HandleNetworkResponseReceived,
        R"({"params":{"requestId":"1","loaderId":"L2","response":{"status":301,"mimeType":"text/html","remoteIPAddress":"10.0.0.1"}}})");
    EXPECT_EQ(g_NetRequests["1"].Url, "");
    EXPECT_EQ(g_NetRequests["1"].Host, "host.example");
    EXPECT_EQ(g_NetRequests["1"].LoaderId, "L2");
    EXPECT_EQ(g_NetRequests["1"].State, "Response");
    EXPECT_EQ(form.grid.Cell(3, 1), "301");
    handle(HandleNetworkResponseReceived, R"({"params":{"requestId":"2","response":{"url":"http://b/y"}}})");
    EXPECT_EQ(g_NetRequests["2"].Status, 0);
    // The loader id follows the same rule as the url: the response has none, so the L1 stored by
    // the request is emptied.
    EXPECT_EQ(g_NetRequests["2"].LoaderId, "");

    // A redirect's second request starts the record over in the same row.
    handle(HandleNetworkLoadingFinished, R"({"params":{"requestId":"1","encodedDataLength":1234}})");
    // Reusing id 1 must clear what the first request left: status 301, 1234 bytes and the MIME
    // type. The row stays, so two records still make three rows with the title.
    willBeSent("1", "https://host.example/b", "Document");
    EXPECT_EQ(g_NetRequests.size(), 2u);
    EXPECT_EQ(g_NetRequests["1"].State, "Request");
    EXPECT_EQ(g_NetRequests["1"].Status, 0);
    EXPECT_EQ(g_NetRequests["1"].EncodedDataLength, 0);
    EXPECT_EQ(g_NetRequests["1"].MimeType, "");
    EXPECT_EQ(form.grid.RowCount(), 3);
    EXPECT_EQ(form.Column(1), QStringList({"Request", "Response"}));
    EXPECT_EQ(form.Column(3), QStringList({"", ""}));

    // A failure for an id never seen adds a record of its own; a late finish shows "Finished".
    handle(HandleNetworkLoadingFailed, R"({"params":{"requestId":"9","errorText":"net::ERR_FAILED"}})");
    EXPECT_EQ(form.grid.RowCount(), 4);
    EXPECT_EQ(form.grid.Cell(1, 3), "Failed: net::ERR_FAILED");
    EXPECT_EQ(form.grid.Cell(2, 3), "");
    handle(HandleNetworkLoadingFinished, R"({"params":{"requestId":"9","encodedDataLength":10}})");
    EXPECT_EQ(form.grid.Cell(1, 3), "Finished");
    // The error text stays in the record; the cell shows it while the state is Failed, not after
    // the finish.
    EXPECT_EQ(g_NetRequests["9"].ErrorText, "net::ERR_FAILED");
    EXPECT_TRUE(log.lines.isEmpty());
}

TEST(NetworkMonitor, WaitingForTheMainDocumentSkipsEarlierRequests)
{
    MainWindowStandIn form;
    DevTools().Ui.NetMonitor.WaitMainDocument = true;
    for (const char *type : {"Script", "Document", "Image"}) {
        JsonDocument doc =
            Parsed(QString(R"({"params":{"requestId":"%1","loaderId":"L-%1","type":"%1","request":{"url":"u"}}})")
                       .arg(QLatin1String(type)));
        HandleNetworkRequestWillBeSent(doc.RootObject());
    }
    // The first Document request ends the wait and supplies the main loader id. Script came before
    // it and gets neither record nor row; Image comes after and is recorded normally.
    EXPECT_FALSE(DevTools().Ui.NetMonitor.WaitMainDocument);
    EXPECT_EQ(DevTools().Ui.NetMonitor.MainLoaderId, "L-Document");
    EXPECT_EQ(g_NetRequests.count("Script"), 0u);
    EXPECT_EQ(form.Column(10), QStringList({"Document", "Image"}));
}

TEST(NetworkMonitor, GridFailureIsLoggedAndTheRecordStays)
{
    MainWindowStandIn form;
    LogCapture log;
    // A grid that lost its RequestId column: the row lookup fails.
    form.grid.SetColCount(5);
    JsonDocument doc = Parsed(R"({"params":{"requestId":"1","type":"Document","request":{"url":"u"}}})");
    EXPECT_NO_THROW(HandleNetworkRequestWillBeSent(doc.RootObject()));
    // The handler catches the grid's exception and logs it once; the record is kept, so a display
    // failure does not lose the request.
    EXPECT_EQ(g_NetRequests.count("1"), 1u);
    ASSERT_EQ(log.lines.size(), 1);
    EXPECT_TRUE(log.lines[0].startsWith("HandleNetworkRequestWillBeSent Error: Grid index out of range"));
}
