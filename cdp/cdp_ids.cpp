/*
 * Keeps a table of the ids in use on a connection, each entry with two counts: replies outstanding
 * and waiters holding. TakeFrom and Reserve raise the first and NoteReply lowers it, Hold and
 * Unhold move the second, and an entry goes once neither is above zero. Each member function here
 * locks Mutex, which is not recursive, so none may call another while it holds the lock.
 */
#include "cdp/cdp_ids.h"

#include "platform/json_reader.h"

#include <QString>

namespace {

using Reservations = std::unordered_map<int, CDPIdRegistry::Reservation>;

// The caller holds Mutex; the iterator may be invalid afterwards.
void DropIfFree(Reservations &reserved, Reservations::iterator it)
{
    // A count can fall below zero: Hold(7) and then NoteReply(7) leave outstanding at -1 and holds
    // at 1, and Unhold(7) then erases the entry.
    if (it->second.outstanding <= 0 && it->second.holds <= 0)
        reserved.erase(it);
}

} // namespace

int CDPIdRegistry::TakeFrom(std::atomic<int> CDPIdRegistry::*counter)
{
    std::lock_guard lock(Mutex);
    for (;;) {
        const int id = ++(this->*counter);
        // An id already in the table is left as it is and the loop goes on: with 2000 reserved and
        // 2001 free, a counter at 1999 yields 2001.
        auto [it, inserted] = Reserved.try_emplace(id);
        if (inserted) {
            it->second.outstanding = 1;
            return id;
        }
    }
}

void CDPIdRegistry::Reset()
{
    std::lock_guard lock(Mutex);
    CmdId = kCDPCmdIdStart;
    EvalId = kCDPEvalIdStart;
    AsyncId = kCDPAsyncIdStart;
    CloseTargetId = kCloseTargetIdStart;
    Reserved.clear();
    Late.clear();
}

void CDPIdRegistry::Reserve(int id)
{
    std::lock_guard lock(Mutex);
    ++Reserved[id].outstanding;
}

void CDPIdRegistry::Hold(int id)
{
    std::lock_guard lock(Mutex);
    ++Reserved[id].holds;
}

void CDPIdRegistry::Unhold(int id)
{
    std::lock_guard lock(Mutex);
    const auto it = Reserved.find(id);
    if (it == Reserved.end())
        return;
    --it->second.holds;
    DropIfFree(Reserved, it);
}

void CDPIdRegistry::NoteReply(int id)
{
    if (id < 0)
        return;
    std::lock_guard lock(Mutex);
    const auto it = Reserved.find(id);
    if (it == Reserved.end())
        return;
    --it->second.outstanding;
    DropIfFree(Reserved, it);
}

void CDPIdRegistry::MarkLate(int id)
{
    std::lock_guard lock(Mutex);
    const auto it = Reserved.find(id);
    // Once the reply has been noted nothing is left to come, so no mark is set.
    if (it != Reserved.end() && it->second.outstanding > 0)
        Late.insert(id);
}

bool CDPIdRegistry::TakeLate(int id)
{
    std::lock_guard lock(Mutex);
    return Late.erase(id) != 0;
}

void CDPIdRegistry::ForgetOutstanding()
{
    std::lock_guard lock(Mutex);
    Late.clear();
    for (auto it = Reserved.begin(); it != Reserved.end();) {
        it->second.outstanding = 0;
        if (it->second.holds <= 0)
            it = Reserved.erase(it);
        else
            ++it;
    }
}

bool CDPIdRegistry::IsReserved(int id)
{
    std::lock_guard lock(Mutex);
    return Reserved.count(id) != 0;
}

int TopLevelCDPMessageId(const QString &message)
{
    static const QString kIdPrefix = QStringLiteral("{\"id\":");
    if (message.startsWith(kIdPrefix)) {
        qsizetype i = kIdPrefix.size();
        qint64 value = 0;
        const qsizetype start = i;
        // Ten digits fit a qint64; an eleventh fails the delimiter test below and leaves the
        // message to the parser.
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
