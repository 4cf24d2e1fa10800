// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "arbiter.h"

#include <protocol.h>

#include <QStringList>

#include <algorithm>

namespace ResourcePolicy {

namespace {

// Calls function with the index of each set bit, lowest first, and stops as soon as no higher bit
// is left: for a mask of 0b101 it calls function(0), then function(2), and never looks past bit 2.
template<typename Function>
void forEachType(quint32 types, Function function)
{
    for (int type = 0; types != 0; ++type, types >>= 1) {
        if (types & 1u)
            function(type);
    }
}

} // namespace

int Arbiter::rank(const QString &applicationClass)
{
    // The class list is read once, on the first call, and kept for the process's lifetime.
    static const QStringList strongestFirst = Protocol::classesByRank();
    const int index = strongestFirst.indexOf(applicationClass);
    // The list's order is reversed so that the first class ranks highest: with three classes,
    // index 0 gives rank 2 and index 2 gives rank 0. A class not in the list gives -1.
    return index < 0 ? -1 : int(strongestFirst.size()) - 1 - index;
}

quint32 Arbiter::addSet(const QString &owner, int rank, quint32 types, bool alwaysReply,
                        bool autoRelease, Notices &notices)
{
    // Skips 0, which m_holders and advice() use to mean nobody. Also skips any number still in use
    // once m_nextId has wrapped around.
    quint32 id = m_nextId++;
    while (id == 0 || m_sets.contains(id))
        id = m_nextId++;

    Set set;
    set.owner = owner;
    set.rank = rank;
    set.types = types;
    set.alwaysReply = alwaysReply;
    set.autoRelease = autoRelease;
    // The first advice is computed before the set is inserted. A new set holds nothing, so only
    // other holders of its types can block it.
    set.advice = grantable(id, set) ? types : 0;
    m_sets.insert(id, set);
    m_owners[owner].insert(id);
    forEachType(types, [&](int type) { m_askers[type].insert(id); });
    // The first Advice is always reported, even when it is 0, so every new set hears once what it
    // may get.
    notices.append({ Notice::Advice, id, set.advice });
    return id;
}

void Arbiter::removeSet(quint32 setId, Notices &notices)
{
    quint32 changed = 0;
    forget(setId, changed);
    grantWaiting(changed, notices);
    updateAdvice(changed, notices);
}

int Arbiter::removeOwner(const QString &owner, Notices &notices)
{
    const QSet<quint32> ids = m_owners.value(owner);
    quint32 changed = 0;
    for (quint32 id : ids)
        forget(id, changed);
    grantWaiting(changed, notices);
    updateAdvice(changed, notices);
    return ids.size();
}

void Arbiter::acquire(quint32 setId, Notices &notices)
{
    // setId must name a registered set; the service checks this with isCallersSet before calling.
    Set &set = m_sets[setId];
    quint32 changed = 0;
    // A set that already holds its types is told Granted again, and nothing changes.
    if (set.holding)
        notices.append({ Notice::Granted, setId, set.types });
    else if (grantable(setId, set))
        grant(setId, changed, notices);
    else if (set.alwaysReply)
        notices.append({ Notice::Denied, setId, 0 });
    else
        wait(set);
    // Losers may leave some of their types free.
    grantWaiting(changed, notices);
    // changed stays 0 unless grant ran, so a denial or a wait adds no further notices.
    updateAdvice(changed, notices);
}

void Arbiter::release(quint32 setId, Notices &notices)
{
    Set &set = m_sets[setId];
    // Clearing waiting first means grantWaiting below can no longer hand this set its types.
    set.waiting = false;
    quint32 changed = 0;
    if (set.holding)
        letGo(set, changed);
    grantWaiting(changed, notices);
    updateAdvice(changed, notices);
}

bool Arbiter::grantable(quint32 setId, const Set &set) const
{
    return !blocked(setId, set.rank, set.types);
}

// A set not yet made has no number: 0 is nobody's.
quint32 Arbiter::advice(int rank, quint32 types) const
{
    // A new set holds nothing, so only other holders can block it.
    return blocked(0, rank, types) ? 0 : types;
}

bool Arbiter::blocked(quint32 setId, int rank, quint32 types) const
{
    bool blocked = false;
    forEachType(types, [&](int type) {
        const quint32 holder = m_holders[type];
        // Equal rank blocks: a holder keeps its types against a peer and loses them only to a
        // strictly higher rank. For example, a holder of rank 2 blocks an asker of rank 2 but not
        // one of rank 3.
        if (holder != 0 && holder != setId && m_sets.constFind(holder)->rank >= rank)
            blocked = true;
    });
    return blocked;
}

// Only called when grantable: every other holder of these types ranks lower
// and loses all of its types.
void Arbiter::grant(quint32 setId, quint32 &changed, Notices &notices)
{
    Set &set = m_sets[setId];
    forEachType(set.types, [&](int type) {
        // A loser that holds several of these types is met at the first one. letGo clears all of
        // its entries at once, so the later types read 0 and the loser is told Lost only once.
        const quint32 holderId = m_holders[type];
        if (holderId == 0 || holderId == setId)
            return;
        Set &holder = m_sets[holderId];
        letGo(holder, changed);
        notices.append({ Notice::Lost, holderId, 0 });
        // A loser without auto-release starts waiting, so it gets its types back through
        // grantWaiting once they are free again.
        if (!holder.autoRelease)
            wait(holder);
    });
    forEachType(set.types, [&](int type) { m_holders[type] = setId; });
    set.holding = true;
    set.waiting = false;
    // Marks the taken types so that grantWaiting and updateAdvice revisit every set asking for
    // them.
    changed |= set.types;
    notices.append({ Notice::Granted, setId, set.types });
}

void Arbiter::letGo(Set &set, quint32 &changed)
{
    set.holding = false;
    forEachType(set.types, [&](int type) { m_holders[type] = 0; });
    changed |= set.types;
}

void Arbiter::forget(quint32 setId, quint32 &changed)
{
    // take() removes the set before letGo runs on the copy. letGo changes only m_holders, so
    // clearing the holder entries through the copy still works.
    Set set = m_sets.take(setId);
    if (set.holding)
        letGo(set, changed);
    forEachType(set.types, [&](int type) { m_askers[type].remove(setId); });
    // Every set is entered under its owner in addSet, so the lookup always finds an entry here.
    auto owner = m_owners.find(set.owner);
    owner->remove(setId);
    if (owner->isEmpty())
        m_owners.erase(owner);
}

void Arbiter::wait(Set &set)
{
    // A set that is already waiting keeps its ticket, so asking again does not push it back in the
    // queue.
    if (set.waiting)
        return;
    set.waiting = true;
    set.waitingSince = m_nextTicket++;
}

// Strongest first, and among equals the one that has waited longest; each
// grant can change what the others may get. Only a waiting set that asks
// for a type that has just become free can be granted now: the others'
// obstacles are where they were.
void Arbiter::grantWaiting(quint32 &changed, Notices &notices)
{
    // The loop runs again after each grant. The losers of a grant can free types outside the
    // granted set, which lets other waiting sets in, so freed is recomputed from the grown changed
    // mask each time.
    for (;;) {
        quint32 freed = 0;
        forEachType(changed, [&](int type) {
            if (m_holders[type] == 0)
                freed |= 1u << type;
        });
        quint32 next = 0;
        const Set *best = nullptr;
        for (quint32 id : setsWith(freed)) {
            const Set &set = m_sets[id];
            if (!set.waiting || !grantable(id, set))
                continue;
            // Ties go to the lower ticket. Of two waiting sets of rank 1 with tickets 7 and 4, the
            // one with ticket 4 is granted first.
            if (!best || set.rank > best->rank || (set.rank == best->rank && set.waitingSince < best->waitingSince)) {
                next = id;
                best = &set;
            }
        }
        if (!best)
            return;
        grant(next, changed, notices);
    }
}

void Arbiter::updateAdvice(quint32 changed, Notices &notices)
{
    for (quint32 id : setsWith(changed)) {
        Set &set = m_sets[id];
        // Advice is all or nothing: the set's full mask, or 0 when anything blocks it.
        const quint32 advice = grantable(id, set) ? set.types : 0;
        if (advice != set.advice) {
            set.advice = advice;
            notices.append({ Notice::Advice, id, advice });
        }
    }
}

QVector<quint32> Arbiter::setsWith(quint32 types) const
{
    QVector<quint32> ids;
    forEachType(types, [&](int type) {
        for (quint32 id : m_askers[type])
            ids.append(id);
    });
    // Sorting and removing duplicates lists a set that asks for several changed types only once.
    // The fixed ascending order keeps the notices in a stable order.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

} // namespace ResourcePolicy
