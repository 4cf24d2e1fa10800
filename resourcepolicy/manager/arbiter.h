#ifndef RESOURCEPOLICY_ARBITER_H
#define RESOURCEPOLICY_ARBITER_H

#include <QMap>
#include <QString>
#include <QVector>

namespace ResourcePolicy {

/*
 * Decides which set holds which resource types. A set asks for its types as
 * a whole and holds all or none of them. Sets belong to an owner (a bus
 * connection; here just a name) and are known by number.
 *
 * Every change reports, in order, what the affected sets must be told: first
 * the outcome of requests and losses, then the availability lists that
 * changed.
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

    bool contains(quint32 setId) const { return m_sets.contains(setId); }
    QString owner(quint32 setId) const { return m_sets.value(setId).owner; }
    bool isWaiting(quint32 setId) const { return m_sets.value(setId).waiting; }

private:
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
    void grant(quint32 setId, Notices &notices);
    void wait(Set &set);
    void grantWaiting(Notices &notices);
    void updateAdvice(Notices &notices);

    QMap<quint32, Set> m_sets;
    quint32 m_nextId = 1;
    quint64 m_nextTicket = 1;
};

} // namespace ResourcePolicy

#endif // RESOURCEPOLICY_ARBITER_H
