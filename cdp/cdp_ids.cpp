#include "cdp/cdp_ids.h"

#include "platform/json_reader.h"

#include <QString>

#include <mutex>
#include <unordered_map>
#include <unordered_set>

std::atomic<int> g_CDPCmdId{1000};
std::atomic<int> g_CDPEvalId{3000};
std::atomic<int> g_CDPAsyncId{100};
std::atomic<int> g_CloseTargetId{2000};

namespace {

struct Reservation {
    int outstanding = 0; // replies not yet seen
    int holds = 0;       // waiters registered on the id
};

std::mutex g_idMutex;
std::unordered_map<int, Reservation> g_reserved; // under g_idMutex
std::unordered_set<int> g_late;                  // under g_idMutex: replies nobody reads any more

void DropIfFree(std::unordered_map<int, Reservation>::iterator it)
{
    if (it->second.outstanding <= 0 && it->second.holds <= 0)
        g_reserved.erase(it);
}

int TakeFrom(std::atomic<int> &counter)
{
    std::lock_guard lock(g_idMutex);
    for (;;) {
        const int id = ++counter;
        auto [it, inserted] = g_reserved.try_emplace(id);
        if (inserted) {
            it->second.outstanding = 1;
            return id;
        }
    }
}

} // namespace

int NextCDPId() { return TakeFrom(g_CDPAsyncId); }
int NextCDPCmdId() { return TakeFrom(g_CDPCmdId); }
int NextCDPEvalId() { return TakeFrom(g_CDPEvalId); }
int NextCloseTargetId() { return TakeFrom(g_CloseTargetId); }

void ReserveCDPId(int id)
{
    std::lock_guard lock(g_idMutex);
    ++g_reserved[id].outstanding;
}

void HoldCDPId(int id)
{
    std::lock_guard lock(g_idMutex);
    ++g_reserved[id].holds;
}

void UnholdCDPId(int id)
{
    std::lock_guard lock(g_idMutex);
    const auto it = g_reserved.find(id);
    if (it == g_reserved.end())
        return;
    --it->second.holds;
    DropIfFree(it);
}

void NoteCDPReplyId(int id)
{
    if (id < 0)
        return;
    std::lock_guard lock(g_idMutex);
    const auto it = g_reserved.find(id);
    if (it == g_reserved.end())
        return;
    --it->second.outstanding;
    DropIfFree(it);
}

void MarkCDPReplyLate(int id)
{
    std::lock_guard lock(g_idMutex);
    const auto it = g_reserved.find(id);
    if (it != g_reserved.end() && it->second.outstanding > 0)
        g_late.insert(id);
}

bool TakeLateCDPReply(int id)
{
    std::lock_guard lock(g_idMutex);
    return g_late.erase(id) != 0;
}

void ForgetOutstandingCDPReplies()
{
    std::lock_guard lock(g_idMutex);
    g_late.clear();
    for (auto it = g_reserved.begin(); it != g_reserved.end();) {
        it->second.outstanding = 0;
        if (it->second.holds <= 0)
            it = g_reserved.erase(it);
        else
            ++it;
    }
}

bool IsCDPIdReserved(int id)
{
    std::lock_guard lock(g_idMutex);
    return g_reserved.count(id) != 0;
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
