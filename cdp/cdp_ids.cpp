#include "cdp/cdp_ids.h"

#include "cdp/devtools_session.h"
#include "platform/json_reader.h"

#include <QString>

namespace {

using Reservations = std::unordered_map<int, CdpIdRegistry::Reservation>;

void DropIfFree(Reservations &reserved, Reservations::iterator it)
{
    if (it->second.outstanding <= 0 && it->second.holds <= 0)
        reserved.erase(it);
}

int TakeFrom(std::atomic<int> CdpIdRegistry::*counter)
{
    CdpIdRegistry &ids = DevTools().Ids;
    std::lock_guard lock(ids.Mutex);
    for (;;) {
        const int id = ++(ids.*counter);
        auto [it, inserted] = ids.Reserved.try_emplace(id);
        if (inserted) {
            it->second.outstanding = 1;
            return id;
        }
    }
}

} // namespace

void CdpIdRegistry::Reset()
{
    std::lock_guard lock(Mutex);
    CmdId = kCDPCmdIdStart;
    EvalId = kCDPEvalIdStart;
    AsyncId = kCDPAsyncIdStart;
    CloseTargetId = kCloseTargetIdStart;
    Reserved.clear();
    Late.clear();
}

int NextCDPId() { return TakeFrom(&CdpIdRegistry::AsyncId); }
int NextCDPCmdId() { return TakeFrom(&CdpIdRegistry::CmdId); }
int NextCDPEvalId() { return TakeFrom(&CdpIdRegistry::EvalId); }
int NextCloseTargetId() { return TakeFrom(&CdpIdRegistry::CloseTargetId); }

void ReserveCDPId(int id)
{
    CdpIdRegistry &ids = DevTools().Ids;
    std::lock_guard lock(ids.Mutex);
    ++ids.Reserved[id].outstanding;
}

void HoldCDPId(int id)
{
    CdpIdRegistry &ids = DevTools().Ids;
    std::lock_guard lock(ids.Mutex);
    ++ids.Reserved[id].holds;
}

void UnholdCDPId(int id)
{
    CdpIdRegistry &ids = DevTools().Ids;
    std::lock_guard lock(ids.Mutex);
    const auto it = ids.Reserved.find(id);
    if (it == ids.Reserved.end())
        return;
    --it->second.holds;
    DropIfFree(ids.Reserved, it);
}

void NoteCDPReplyId(int id)
{
    if (id < 0)
        return;
    CdpIdRegistry &ids = DevTools().Ids;
    std::lock_guard lock(ids.Mutex);
    const auto it = ids.Reserved.find(id);
    if (it == ids.Reserved.end())
        return;
    --it->second.outstanding;
    DropIfFree(ids.Reserved, it);
}

void MarkCDPReplyLate(int id)
{
    CdpIdRegistry &ids = DevTools().Ids;
    std::lock_guard lock(ids.Mutex);
    const auto it = ids.Reserved.find(id);
    if (it != ids.Reserved.end() && it->second.outstanding > 0)
        ids.Late.insert(id);
}

bool TakeLateCDPReply(int id)
{
    CdpIdRegistry &ids = DevTools().Ids;
    std::lock_guard lock(ids.Mutex);
    return ids.Late.erase(id) != 0;
}

void ForgetOutstandingCDPReplies()
{
    CdpIdRegistry &ids = DevTools().Ids;
    std::lock_guard lock(ids.Mutex);
    ids.Late.clear();
    for (auto it = ids.Reserved.begin(); it != ids.Reserved.end();) {
        it->second.outstanding = 0;
        if (it->second.holds <= 0)
            it = ids.Reserved.erase(it);
        else
            ++it;
    }
}

bool IsCDPIdReserved(int id)
{
    CdpIdRegistry &ids = DevTools().Ids;
    std::lock_guard lock(ids.Mutex);
    return ids.Reserved.count(id) != 0;
}

int TopLevelCDPMessageId(const QString &message)
{
    static const QString kIdPrefix = QStringLiteral("{\"id\":");
    if (message.startsWith(kIdPrefix)) {
        qsizetype i = kIdPrefix.size();
        qint64 value = 0;
        const qsizetype start = i;
        while (i < message.size() && message.at(i).isDigit() && message.at(i).unicode() < 128 && i - start < 10)
            value = value * 10 + (message.at(i++).unicode() - u'0');
        if (i > start && i < message.size() && (message.at(i) == u',' || message.at(i) == u'}'))
            return value <= 0x7FFFFFFF ? static_cast<int>(value) : -1;
    }
    // Events begin with their method and carry no id.
    if (message.startsWith(QLatin1String("{\"method\":")))
        return -1;
    JsonDocument doc;
    doc.Parse(message);
    const JsonValue *id = JsonFindMember(doc.RootObject(), "id");
    if (!id)
        return -1;
    const int value = TextToIntDef(JsonMemberText(*id), -1);
    return value >= 0 ? value : -1;
}
