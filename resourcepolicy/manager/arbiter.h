// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef RESOURCEPOLICY_ARBITER_H
#define RESOURCEPOLICY_ARBITER_H

#include <QHash>
#include <QSet>
#include <QString>
#include <QVector>

#include <array>

namespace ResourcePolicy {

/*
 * Decides which set holds which resource types. A set asks for its types as
 * a whole and holds all or none of them. Sets belong to an owner (a bus
 * connection; here just a name) and are known by number.
 *
 * Every change reports, in order, what the affected sets must be told: first
 * the outcome of requests and losses, then the availability lists that
 * changed.
 *
 * A type has at most one holder, since a grant takes the set's types from
 * everyone else. What a set may get depends only on the holders of its
 * types, so a change reaches just the sets that share a type with it: the
 * cost of an operation does not grow with the sets of unrelated types.
 */
class Arbiter
{
public:
    struct Notice
    {
        enum Kind { Granted, Denied, Lost, Advice };
        Kind kind;
        quint32 setId;
        quint32 types; // Granted and Advice: a bit per resource type
    };
    using Notices = QVector<Notice>;

    // Higher ranks are stronger; -1 for a class that is not known.
    static int rank(const QString &applicationClass);

    // types must not be empty. The new set's first Advice is reported too.
    quint32 addSet(const QString &owner, int rank, quint32 types, bool alwaysReply, bool autoRelease,
                   Notices &notices);
    void removeSet(quint32 setId, Notices &notices);
    // Returns how many sets the owner had.
    int removeOwner(const QString &owner, Notices &notices);

    void acquire(quint32 setId, Notices &notices);
    void release(quint32 setId, Notices &notices);

    // What a new set of the rank and types would be advised now.
    quint32 advice(int rank, quint32 types) const;

    bool contains(quint32 setId) const { return m_sets.contains(setId); }
    QString owner(quint32 setId) const { return m_sets.value(setId).owner; }
    bool isWaiting(quint32 setId) const { return m_sets.value(setId).waiting; }
    int setCount(const QString &owner) const { return m_owners.value(owner).size(); }
    bool isEmpty() const { return m_sets.isEmpty(); }

private:
    static constexpr int TypeCount = 32;

    struct Set
    {
        QString owner;
        int rank = -1;
        quint32 types = 0;
        bool alwaysReply = false;
        bool autoRelease = false;
        bool holding = false;
        bool waiting = false;
        quint64 waitingSince = 0;
        quint32 advice = 0;
    };

    bool grantable(quint32 setId, const Set &set) const;
    // Whether a holder of one of the types that is not setId ranks at least
    // as high.
    bool blocked(quint32 setId, int rank, quint32 types) const;
    // Each adds the types whose holder changed to `changed`.
    void grant(quint32 setId, quint32 &changed, Notices &notices);
    void letGo(Set &set, quint32 &changed);
    void forget(quint32 setId, quint32 &changed);
    void wait(Set &set);
    void grantWaiting(quint32 &changed, Notices &notices);
    void updateAdvice(quint32 changed, Notices &notices);
    // The sets asking for any of the types, by number.
    QVector<quint32> setsWith(quint32 types) const;

    QHash<quint32, Set> m_sets;
    QHash<QString, QSet<quint32>> m_owners;
    std::array<quint32, TypeCount> m_holders{}; // 0: nobody
    std::array<QSet<quint32>, TypeCount> m_askers;
    quint32 m_nextId = 1;
    quint64 m_nextTicket = 1;
};

} // namespace ResourcePolicy

#endif // RESOURCEPOLICY_ARBITER_H
