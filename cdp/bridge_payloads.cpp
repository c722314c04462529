#include "cdp/bridge_payloads.h"

#include "cdp/bridge_script.h"
#include "cdp/cdp_commands.h"
#include "cdp/cdp_ids.h"
#include "cdp/main_window_hooks.h"
#include "cdp/window_messages.h"
#include "platform/program_log.h"
#include "platform/text_helpers.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>

std::map<int, bool> g_BridgeInstalled;

namespace {

// The member text of a member that holds a string or a number (numbers are kept as written, so the
// reader gives both as strings); empty for any other kind or a missing member.
QString StringOrNumberMember(const JsonValue *obj, std::string_view name)
{
    const JsonValue *member = JsonFindMember(obj, name);
    return member && member->IsString() ? JsonMemberText(*member) : QString();
}

void EndStep()
{
    const TMainWindowHooks &form = MainWindowHooks();
    if (form.ClearStepBusy)
        form.ClearStepBusy();
    // A stopped timer is left alone.
    if (form.WaitTimerEnabled && form.WaitTimerEnabled() && form.DisableWaitTimer)
        form.DisableWaitTimer();
    PostToMainWindow(WM_APP_ADVANCE, 0, 0);
}

// Writes the value of the root object's first "params" member, compact, with numbers exactly as written
// (a parsed tree would have turned them into strings).
class ParamsWriter : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ParamsWriter>
{
public:
    explicit ParamsWriter(rapidjson::Writer<rapidjson::StringBuffer> &out) : out_(out) {}

    bool found() const { return found_; }

    bool Null() { return Value([this] { return out_.Null(); }, false); }
    bool Bool(bool b) { return Value([this, b] { return out_.Bool(b); }, false); }
    bool RawNumber(const char *s, rapidjson::SizeType n, bool /*copy*/)
    {
        // Written as is: the writer's own RawNumber would quote it.
        return Value([=, this] { return out_.RawValue(s, n, rapidjson::kNumberType); }, false);
    }
    bool String(const char *s, rapidjson::SizeType n, bool copy)
    {
        return Value([=, this] { return out_.String(s, n, copy); }, false);
    }
    bool StartObject()
    {
        const bool ok = Value([this] { return out_.StartObject(); }, true);
        ++depth_;
        return ok;
    }
    bool Key(const char *s, rapidjson::SizeType n, bool copy)
    {
        if (capturing_)
            return out_.Key(s, n, copy);
        if (depth_ == 1 && !found_ && n == 6 && std::memcmp(s, "params", 6) == 0)
            next_ = true;
        return true;
    }
    bool EndObject(rapidjson::SizeType members) { return End([=, this] { return out_.EndObject(members); }); }
    bool StartArray()
    {
        const bool ok = Value([this] { return out_.StartArray(); }, true);
        ++depth_;
        return ok;
    }
    bool EndArray(rapidjson::SizeType elements) { return End([=, this] { return out_.EndArray(elements); }); }

private:
    template <typename Write>
    bool Value(Write write, bool container)
    {
        if (capturing_)
            return write();
        if (!next_)
            return true;
        next_ = false;
        found_ = true;
        capturing_ = container;
        return write();
    }
    template <typename Write>
    bool End(Write write)
    {
        --depth_;
        if (!capturing_)
            return true;
        if (depth_ == 1)
            capturing_ = false;
        return write();
    }

    rapidjson::Writer<rapidjson::StringBuffer> &out_;
    int depth_ = 0;
    bool next_ = false;      // the next value at the root's level is the first "params"
    bool found_ = false;
    bool capturing_ = false; // inside the params value
};

QString CompactParamsText(const std::string &utf8)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    ParamsWriter handler(writer);
    rapidjson::Reader reader;
    rapidjson::MemoryStream bytes(utf8.data(), utf8.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(bytes);
    reader.Parse<rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag>(in, handler);
    return handler.found() ? QString::fromUtf8(buffer.GetString(), static_cast<qsizetype>(buffer.GetSize()))
                           : QStringLiteral("{}");
}

} // namespace

void InstallBridgeForContext(const QString &sessionId, int contextId)
{
    AppendLog(QStringLiteral("InstallBridgeForContext"));
    if (contextId == 0)
        return;
    if (const auto it = g_BridgeInstalled.find(contextId); it != g_BridgeInstalled.end() && it->second) {
        AppendLog(QStringLiteral("InstallBridgeForContext:installed"));
        return;
    }
    const int id = NextCDPCmdId();
    const QString command = "{\"id\":" + QString::number(id) + ",\"sessionId\":\"" + sessionId +
                            "\",\"method\":\"Runtime.evaluate\",\"params\":{\"expression\":" +
                            JsonStringLiteral(QString::fromUtf8(g_BridgeScript)) +
                            ",\"contextId\":" + QString::number(contextId) + "}}";
    AppendLog("InstallBridgeForContext send: " + command);
    try {
        CDP_Send(g_CDPConn, command);
    } catch (...) {
        // No reply will come for this id; give it back so that the counter may hand it out again.
        NoteCDPReplyId(id);
        throw;
    }
    g_BridgeInstalled[contextId] = true;
}

void HandleNativeHostPayload(const QString &payload)
{
    AppendLog("nativeHost payload: " + payload);
    JsonDocument doc;
    doc.Parse(payload);
    const JsonValue *root = doc.RootObject();
    if (!root)
        return;
    const QString type = StringOrNumberMember(root, "type");
    if (type == QLatin1String("stepDone")) {
        AppendLog(QStringLiteral("nativeHost: stepDone"));
        EndStep();
    } else if (type == QLatin1String("stepFail")) {
        AppendLog("nativeHost: stepFail - " + StringOrNumberMember(root, "message"));
        EndStep();
    } else {
        AppendLog("nativeHost: unknown type = " + type);
    }
}

TNativeCall ParseNativeCall(const QString &payload)
{
    TNativeCall call;
    const std::string utf8 = payload.toStdString();
    JsonDocument doc;
    doc.Parse(std::string_view(utf8));
    const JsonValue *root = doc.RootObject();
    if (!root)
        return call;
    TryGetJsonString(root, "id", call.Id);
    TryGetJsonString(root, "method", call.Method);
    if (const JsonValue *params = JsonGetObject(root, "params")) {
        call.Params = std::make_unique<rapidjson::Document>();
        call.Params->CopyFrom(*params, call.Params->GetAllocator());
    }
    call.ParamsText = CompactParamsText(utf8);
    call.Ok = true;
    return call;
}
