// The main window's side of the web-app generator: input checks, the template and menu files, the
// hand-over to the worker and the table the worker's SQL creates.
#include "ai/widgets/webapp_command.h"

#include "ai/disclosure_text.h"
#include "ai/webapp_files.h"
#include "ai/widgets/chatgpt_form.h"
#include "platform/app_folders.h"
#include "platform/pumped_wait.h"
#include "platform/sqlite_connection.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>

QString g_ImagePath;
// The request asks for a bare JSON object, since the worker reads the reply's content as one.
QString g_PromptText = QStringLiteral(
    "添付の画面画像と同じ項目を持つWebアプリの画面を作成してください。\n"
    "ファイル名: *****FileName*****\n"
    "テーブル名: *****TableName*****\n"
    "次のテンプレートがあれば、その構成と <# で始まるタグをそのまま生かしてください。\n"
    "*****template*****\n"
    "回答は説明やコードブロックを付けず、次のキーだけを持つJSONオブジェクト1つにしてください: "
    "\"html\" (画面のHTML全体), \"sql\" (SQLiteでテーブル *****TableName***** を作る CREATE TABLE 文1つ), "
    "\"field1_caption\" と \"field1_name\" (一覧に出す1つ目の項目の表示名と列名), "
    "\"field2_caption\" と \"field2_name\" (2つ目の項目の表示名と列名)。");
QString g_TemplatePath;
QString g_PageName;

namespace {

const QString kMenuAnchor = QStringLiteral("\t\t\t\t<!-- MENU_ADD -->");
const QString kMenuLinkPrefix =
    QStringLiteral("\t\t\t\t<li><a href=\"<#GlobalValue_BaseURL>webdb?-fmt=index.html&-tok_fmt1=");

void PumpEvents() { QCoreApplication::processEvents(); }

// However the command ends: default cursor, empty progress bar, button enabled.
class CommandGuard
{
public:
    explicit CommandGuard(const WebAppControls &c) : c_(c) {}
    ~CommandGuard()
    {
        if (waitCursor_)
            QGuiApplication::restoreOverrideCursor();
        c_.ProgressBar1->setValue(0);
        c_.Button2->setEnabled(true);
    }
    void WaitCursor()
    {
        if (!waitCursor_)
            QGuiApplication::setOverrideCursor(Qt::WaitCursor);
        waitCursor_ = true;
    }

private:
    const WebAppControls &c_;
    bool waitCursor_ = false;
};

struct Tag {
    QString tag;
    QString value;
};

// Reads `source` when it exists, replaces the tags in order and writes the result to every target.
// True when nothing failed (a missing source does nothing).
bool FillTemplate(const QString &source, const std::vector<Tag> &tags, const QStringList &targets, QString *error)
{
    if (!QFileInfo::exists(source))
        return true;
    TextLinesFile file;
    if (!file.Load(source, error))
        return false;
    QString text = file.Text();
    for (const Tag &t : tags)
        text.replace(t.tag, t.value);
    file.SetText(text);
    for (const QString &target : targets) {
        if (!file.Save(target, error))
            return false;
    }
    return true;
}

QString MenuEntries(const QString &mode, const QString &name, const QString &title)
{
    if (mode == u"card")
        return kMenuLinkPrefix + name + QStringLiteral(".html\">") + title + QStringLiteral("</a></li>\n") +
            kMenuLinkPrefix + name + QStringLiteral("list.html\">") + title + QStringLiteral("(一覧)</a></li>");
    return kMenuLinkPrefix + name + QStringLiteral("list.html\">") + title + QStringLiteral("</a></li>");
}

bool AddMenuEntries(const QString &path, const QString &entries, QString *error)
{
    if (!QFileInfo::exists(path))
        return true;
    TextLinesFile file;
    if (!file.Load(path, error))
        return false;
    QString text = file.Text();
    text.replace(kMenuAnchor, kMenuAnchor + u'\n' + entries);
    file.SetText(text);
    return file.Save(path, error);
}

// How a step of the command ended: go on, stop here (the user has been told why), or fail with `error`.
enum class Step { Next, Stop, Failed };

// The title, the table name (free in the database) and the image, checked in the form's order.
Step CheckInputs(const WebAppControls &c, const QString &title, const QString &name, QString *error)
{
    if (title.isEmpty()) {
        c.showMessage(QStringLiteral("タイトルを入力してください。"));
        c.ComboBox1->setFocus();
        return Step::Stop;
    }
    if (name.isEmpty()) {
        c.showMessage(QStringLiteral("テーブル名を入力してください(半角英文字のみ)。例：project"));
        c.Edit2->setFocus();
        return Step::Stop;
    }
    const QString trimmed = TrimControl(name);
    if (!IsValidTableName(trimmed)) {
        c.showMessage(QStringLiteral("テーブル名が正しくありません。\n\n使用できる文字は、半角英小文字のみです。\n"
                                     "例: client, item, project, sales_data"));
        return Step::Stop;
    }
    // The table's SQL is the model's answer: whatever it says, the database holds the generator's tables
    // and reaches nothing outside itself.
    if (!c.FDConnection1->Confine(QStringLiteral("wdb_"), error))
        return Step::Failed;
    bool exists = false;
    if (!TableExists(*c.FDConnection1, QStringLiteral("wdb_") + trimmed, exists, error))
        return Step::Failed;
    if (exists) {
        c.showMessage(QStringLiteral("指定されたテーブル名は既に使用されています。\n\n既存テーブル: wdb_") + trimmed +
                      QStringLiteral("\n\n別のテーブル名を指定してください。"));
        return Step::Stop;
    }
    if (g_ImagePath.isEmpty()) {
        c.showMessage(QStringLiteral("画像を選択してください。"));
        return Step::Stop;
    }
    PumpEvents();
    if (!QFileInfo::exists(g_ImagePath)) {
        c.showMessage(QStringLiteral("画像ファイルが存在しません: ") + g_ImagePath);
        return Step::Stop;
    }
    return Step::Next;
}

bool Confirmed(const WebAppControls &c)
{
    if (c.confirm(QStringLiteral("アプリ生成を実行します。\nよろしいですか？")))
        return true;
    c.ProgressBar1->setValue(0);
    PumpEvents();
    return false;
}

void ShowStep(const WebAppControls &c, int progress, const QString &line)
{
    c.ProgressBar1->setValue(progress);
    c.Memo10->appendPlainText(line);
    PumpEvents();
}

void BeginRun(const WebAppControls &c, CommandGuard &guard)
{
    PumpEvents();
    c.Button2->setEnabled(false);
    guard.WaitCursor();
    c.Memo10->clear();
    c.ProgressBar1->setValue(10);
    PumpEvents();
}

std::vector<Tag> PageTags(const QString &title, const QString &name)
{
    return {{QStringLiteral("<#DBName1>"), title},
            {QStringLiteral("<#TableName1>"), QStringLiteral("wdb_") + name},
            {QStringLiteral("<#CardPage1>"), name + QStringLiteral(".html")},
            {QStringLiteral("<#ListPage1>"), name + QStringLiteral("list.html")}};
}

// The worker, made on first use, with the settings of this run.
void PrepareWorker(const WebAppControls &c)
{
    if (!ChatGPT)
        ChatGPT = new TChatGPT(c.owner); // owned by the main window, as at start-up
    ChatGPT->ApiKey = c.ChatGPTApiKey;
    ChatGPT->Model = c.ChatGPTModel;
    ChatGPT->Services = c.Services;
    ChatGPT->BaseDir = g_WwwFmtDir;
    ChatGPT->SetLogMemo(c.Memo10);
}

// The layout the radio buttons ask for ("card", "list", or none), with its template and page name.
QString ChooseLayout(const WebAppControls &c, const QString &name)
{
    QString mode;
    if (c.RadioButton1->isChecked()) {
        mode = QStringLiteral("card");
        g_TemplatePath = g_TmpDir + QStringLiteral("card_tmp.html");
        g_PageName = name;
        c.Memo10->appendPlainText(name + QStringLiteral(".html 生成中"));
    }
    if (c.RadioButton2->isChecked()) {
        mode = QStringLiteral("list");
        g_TemplatePath = g_TmpDir + QStringLiteral("list_tmp.html");
        g_PageName = name;
        c.Memo10->appendPlainText(name + QStringLiteral("list.html 生成中"));
    }
    return mode;
}

// False when the worker gave no page (the user has been told).
bool GeneratePage(const WebAppControls &c)
{
    if (ChatGPT->GenerateWebAppFromImage(g_ImagePath, g_PromptText, g_TemplatePath, g_PageName))
        return true;
    c.ProgressBar1->setValue(0);
    c.Memo10->appendPlainText(QStringLiteral("生成失敗"));
    PumpEvents();
    c.showMessage(QStringLiteral("生成失敗"));
    return false;
}

// The worker's table, the list page and the menu entries.
bool InstallGeneratedApp(const WebAppControls &c, std::vector<Tag> listTags, const QString &mode, const QString &name,
                         const QString &title, QString *error)
{
    // The table comes first: SQL that fails leaves the list template and the menu as they were.
    if (!c.FDConnection1->Exec(ChatGPT->Sql, error))
        return false;

    listTags.push_back({QStringLiteral("<#field1_caption>"), ChatGPT->Field1Caption});
    listTags.push_back({QStringLiteral("<#field1_name>"), ChatGPT->Field1Name});
    listTags.push_back({QStringLiteral("<#field2_caption>"), ChatGPT->Field2Caption});
    listTags.push_back({QStringLiteral("<#field2_name>"), ChatGPT->Field2Name});
    const QString listPage = name + QStringLiteral("list.html");
    if (!FillTemplate(g_TmpDir + QStringLiteral("list.html"), listTags,
                      {g_TmpDir + QStringLiteral("list_tmp.html"), g_WwwFmtDir + listPage}, error))
        return false;
    ShowStep(c, 60, name + QStringLiteral(".html 生成完了"));

    if (!AddMenuEntries(g_WwwFmtDir + QStringLiteral("menu.html"), MenuEntries(mode, name, title), error))
        return false;
    c.ProgressBar1->setValue(100);
    PumpEvents();
    c.showMessage(QStringLiteral("生成完了"));
    return true;
}

// The command after its guard is in place; a failing step returns false with `error` set.
bool RunCommand(const WebAppControls &c, CommandGuard &guard, QString *error)
{
    const QString title = c.ComboBox1->currentText();
    const QString name = c.Edit2->text();
    if (const Step checked = CheckInputs(c, title, name, error); checked != Step::Next)
        return checked == Step::Stop;
    if (!Confirmed(c))
        return true;
    BeginRun(c, guard);

    const std::vector<Tag> pageTags = PageTags(title, name);
    g_TemplatePath = g_TmpDir + QStringLiteral("card_tmp.html");
    if (!FillTemplate(g_TmpDir + QStringLiteral("card.html"), pageTags, {g_TemplatePath}, error))
        return false;
    ShowStep(c, 20, QStringLiteral("ChatGPT準備"));
    PrepareWorker(c);
    ShowStep(c, 30, QStringLiteral("アプリ生成を開始"));
    const QString mode = ChooseLayout(c, name);
    ChatGPT->Mode = mode;
    if (!GeneratePage(c))
        return true;
    return InstallGeneratedApp(c, pageTags, mode, name, title, error);
}

} // namespace

void GenerateWebApp(const WebAppControls &controls)
{
    AssertUiThread("GenerateWebApp");
    // The command processes events between its steps; a close asked for meanwhile waits for its end.
    PumpedWaitScope wait;
    controls.ProgressBar1->setRange(0, 100);
    controls.ProgressBar1->setValue(0);
    PumpEvents();
    QString error;
    bool ok = false;
    {
        CommandGuard guard(controls);
        ok = RunCommand(controls, guard, &error);
    }
    if (!ok)
        controls.showError(error);
}

void PickWebAppImage(const WebAppControls &controls)
{
    AssertUiThread("PickWebAppImage");
    const QString path = controls.pickFile();
    if (path.isEmpty())
        return;
    g_ImagePath = path;
    controls.Label5->setText(QFileInfo(path).fileName());
}
