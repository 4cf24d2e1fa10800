#include "arbiter.h"

#include <QStringList>

namespace ResourcePolicy {

int Arbiter::rank(const QString &applicationClass)
{
    static const QStringList weakestFirst = { QStringLiteral("background"), QStringLiteral("player"),
                                              QStringLiteral("camera"), QStringLiteral("call") };
    return weakestFirst.indexOf(applicationClass);
}

quint32 Arbiter::addSet(const QString &owner, int rank, quint32 types, bool alwaysReply,
                        bool autoRelease, Notices &notices)
{
    quint32 id = m_nextId++;
    while (id == 0 || m_sets.contains(id))
        id = m_nextId++;

    Set set;
    set.owner = owner;
    set.rank = rank;
    set.types = types;
    set.alwaysReply = alwaysReply;
    set.autoRelease = autoRelease;
    set.advice = grantable(id, set) ? types : 0;
    m_sets.insert(id, set);
    notices.append({ Notice::Advice, id, set.advice });
    return id;
}

void Arbiter::removeSet(quint32 setId, Notices &notices)
{
    const bool held = m_sets.take(setId).holding;
    if (held)
        grantWaiting(notices);
    updateAdvice(notices);
}

int Arbiter::removeOwner(const QString &owner, Notices &notices)
{
    int removed = 0;
    bool held = false;
    for (auto it = m_sets.begin(); it != m_sets.end();) {
        if (it->owner == owner) {
            held = held || it->holding;
            it = m_sets.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    if (held)
        grantWaiting(notices);
    updateAdvice(notices);
    return removed;
}

void Arbiter::acquire(quint32 setId, Notices &notices)
{
    Set &set = m_sets[setId];
    if (set.holding)
        notices.append({ Notice::Granted, setId, set.types });
    else if (grantable(setId, set))
        grant(setId, notices);
    else if (set.alwaysReply)
        notices.append({ Notice::Denied, setId, 0 });
    else
        wait(set);
    updateAdvice(notices);
}

void Arbiter::release(quint32 setId, Notices &notices)
{
    Set &set = m_sets[setId];
    set.waiting = false;
    if (set.holding) {
        set.holding = false;
        grantWaiting(notices);
    }
    updateAdvice(notices);
}

bool Arbiter::grantable(quint32 setId, const Set &set) const
{
    for (auto it = m_sets.cbegin(); it != m_sets.cend(); ++it) {
        if (it.key() != setId && it->holding && (it->types & set.types) && it->rank >= set.rank)
            return false;
    }
    return true;
}

void Arbiter::grant(quint32 setId, Notices &notices)
{
    Set &set = m_sets[setId];
    for (auto it = m_sets.begin(); it != m_sets.end(); ++it) {
        if (it.key() == setId || !it->holding || !(it->types & set.types))
            continue;
        it->holding = false;
        notices.append({ Notice::Lost, it.key(), 0 });
        if (!it->autoRelease)
            wait(*it);
    }
    set.holding = true;
    set.waiting = false;
    notices.append({ Notice::Granted, setId, set.types });
}

void Arbiter::wait(Set &set)
{
    if (set.waiting)
        return;
    set.waiting = true;
    set.waitingSince = m_nextTicket++;
}

// Strongest first, and among equals the one that has waited longest; each
// grant can change what the others may get.
void Arbiter::grantWaiting(Notices &notices)
{
    for (;;) {
        auto next = m_sets.end();
        for (auto it = m_sets.begin(); it != m_sets.end(); ++it) {
            if (!it->waiting || !grantable(it.key(), *it))
                continue;
            if (next == m_sets.end() || it->rank > next->rank
                || (it->rank == next->rank && it->waitingSince < next->waitingSince))
                next = it;
        }
        if (next == m_sets.end())
            return;
        grant(next.key(), notices);
    }
}

void Arbiter::updateAdvice(Notices &notices)
{
    for (auto it = m_sets.begin(); it != m_sets.end(); ++it) {
        const quint32 advice = grantable(it.key(), *it) ? it->types : 0;
        if (advice != it->advice) {
            it->advice = advice;
            notices.append({ Notice::Advice, it.key(), advice });
        }
    }
}

} // namespace ResourcePolicy
