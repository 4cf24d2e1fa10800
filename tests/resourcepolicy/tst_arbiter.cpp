// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "arbiter.h"

#include <protocol.h>

#include <QMap>
#include <QRandomGenerator>
#include <QTest>

using ResourcePolicy::Arbiter;
namespace Protocol = ResourcePolicy::Protocol;

namespace {

// Tests the Arbiter's rules through the notices it reports. Each helper clears the shared notices
// list, makes one Arbiter call and turns what that call reported into lines such as "granted 2
// [0]", so each comparison sees only that one step. init() gives every test a fresh Arbiter, which
// is why the expected set ids in each test count from 1. The rank constants are the four protocol
// classes' ranks. The last test runs 20000 random operations against a small model that is updated
// only from the notices and is then checked against the rules.
const int Background = Arbiter::rank(Protocol::BackgroundClass);
const int Player = Arbiter::rank(Protocol::PlayerClass);
const int Camera = Arbiter::rank(Protocol::CameraClass);
const int Call = Arbiter::rank(Protocol::CallClass);

// Lists the set bits of a mask in ascending order, e.g. 0b101 gives "[0,2]" and 0 gives "[]", the
// form used in every expected line.
QString types(quint32 mask)
{
    QStringList list;
    for (int type = 0; type < 32; ++type) {
        if (mask & (1u << type))
            list.append(QString::number(type));
    }
    return QLatin1Char('[') + list.join(QLatin1Char(',')) + QLatin1Char(']');
}

// The notices of one step as text, e.g. "lost 1", "granted 2 [0]".
QStringList text(const Arbiter::Notices &notices)
{
    // Indexed by notice.kind, so this order has to follow the values of Arbiter::Notice's kinds.
    static const char *const kinds[] = { "granted", "denied", "lost", "advice" };
    QStringList lines;
    for (const Arbiter::Notice &notice : notices) {
        QString line = QStringLiteral("%1 %2").arg(QLatin1String(kinds[notice.kind])).arg(notice.setId);
        // Only Granted and Advice carry a type list; "denied 2" and "lost 3" stand alone.
        if (notice.kind == Arbiter::Notice::Granted || notice.kind == Arbiter::Notice::Advice)
            line += QLatin1Char(' ') + types(notice.types);
        lines.append(line);
    }
    return lines;
}

} // namespace

class TestArbiter : public QObject
{
    Q_OBJECT

private:
    Arbiter arbiter;
    Arbiter::Notices notices;

    // The defaults are alwaysReply true, autoRelease false and owner "a". Notices are cleared
    // first so a test can read what addSet itself reported, as setGetsAllItsTypesOrNone does.
    quint32 add(int rank, quint32 mask, bool alwaysReply = true, bool autoRelease = false,
                const QString &owner = QStringLiteral("a"))
    {
        notices.clear();
        return arbiter.addSet(owner, rank, mask, alwaysReply, autoRelease, notices);
    }
    QStringList acquire(quint32 id)
    {
        notices.clear();
        arbiter.acquire(id, notices);
        return text(notices);
    }
    QStringList release(quint32 id)
    {
        notices.clear();
        arbiter.release(id, notices);
        return text(notices);
    }

private Q_SLOTS:
    void init() { arbiter = Arbiter(); }

    void classesRankInTheProtocolsOrder()
    {
        QVERIFY(Call > Camera && Camera > Player && Player > Background && Background >= 0);
        QCOMPARE(Arbiter::rank(QStringLiteral("Camera")), -1);
        QCOMPARE(Arbiter::rank(QString()), -1);
    }

    // Of the waiting sets, the highest-ranked takes the type, and among equal ranks the one whose
    // acquire came first, not the one with the lower id: here set 4 asks before set 3.
    void waitingSetsGoByRankThenAge()
    {
        const quint32 holder = add(Call, 1);
        QCOMPARE(acquire(holder), QStringList{ "granted 1 [0]" });
        // Acquiring a set that already holds its types reports Granted again.
        QCOMPARE(acquire(holder), QStringList{ "granted 1 [0]" });
        const quint32 background = add(Background, 1, false);
        const quint32 first = add(Camera, 1, false);
        const quint32 second = add(Camera, 1, false);
        // With alwaysReply false a blocked acquire reports nothing, and the set waits.
        QCOMPARE(acquire(background), QStringList());
        QCOMPARE(acquire(second), QStringList());
        QCOMPARE(acquire(first), QStringList());

        // Set 4 wins over set 3 (same rank, later acquire) and set 2 (Background). Only set 4's
        // advice changes, from [] to [0], since the others still can't take a type held at a rank
        // at least theirs.
        QCOMPARE(release(holder), (QStringList{ "granted 4 [0]", "advice 4 [0]" }));
        // Set 3 takes over, and set 4 is now advised [] because a holder of equal rank blocks it.
        QCOMPARE(release(second), (QStringList{ "granted 3 [0]", "advice 3 [0]", "advice 4 []" }));
        // A released waiting set no longer wants anything.
        QCOMPARE(release(background), QStringList());
        // With nothing held, sets 2 and 4 are advised [0]; set 3's advice was already [0], so it
        // gets no notice.
        QCOMPARE(release(first), (QStringList{ "advice 2 [0]", "advice 4 [0]" }));
    }

    // Type 1 held by a Camera set keeps the Player set from being advised or granted type 0 alone.
    void setGetsAllItsTypesOrNone()
    {
        const quint32 camera = add(Camera, 0b10);
        acquire(camera);
        const quint32 both = add(Player, 0b11);
        // The Player set's add ends with an empty Advice, not [0].
        QCOMPARE(text(notices), QStringList{ "advice 2 []" });
        QCOMPARE(acquire(both), QStringList{ "denied 2" });
        const quint32 background = add(Background, 0b01);
        QCOMPARE(acquire(background), QStringList{ "granted 3 [0]" });
        // A release takes nothing from set 3. The Player set outranks Background, so it is advised
        // both types while set 3 still holds type 0.
        QCOMPARE(release(camera), (QStringList{ "advice 2 [0,1]" }));
        // The acquire preempts: the lower-ranked holder's Lost comes before the new Granted, and
        // then set 3's advice drops to [].
        QCOMPARE(acquire(both), (QStringList{ "lost 3", "granted 2 [0,1]", "advice 3 []" }));
    }

    void departedOwnerFreesItsSets()
    {
        const quint32 a1 = add(Call, 0b01);
        const quint32 a2 = add(Call, 0b10);
        acquire(a1);
        acquire(a2);
        const quint32 b = add(Camera, 0b11, false, false, QStringLiteral("b"));
        QCOMPARE(acquire(b), QStringList());
        notices.clear();
        QCOMPARE(arbiter.removeOwner(QStringLiteral("a"), notices), 2);
        // Set 3 (owner b) waited for types held by two of a's sets. It is granted only once
        // removeOwner has removed both, which is why the count is 2.
        QCOMPARE(text(notices), (QStringList{ "granted 3 [0,1]", "advice 3 [0,1]" }));
        QVERIFY(!arbiter.contains(a1) && !arbiter.contains(a2));
        QCOMPARE(arbiter.owner(b), QStringLiteral("b"));

        const quint32 c = add(Camera, 0b01, true, false, QStringLiteral("c"));
        notices.clear();
        arbiter.removeSet(b, notices);
        // Removing a holder sends it nothing. Set 4 has the same rank as set 3 and was blocked by
        // it, so it is now advised [0].
        QCOMPARE(text(notices), QStringList{ "advice 4 [0]" });
        QCOMPARE(acquire(c), QStringList{ "granted 4 [0]" });
    }

    // Random operations on a few owners, classes and types, checked after
    // each step against what the notices say: a type has one holder at most,
    // no waiting set could be granted, every set's last Advice is what it
    // could get now, and an Advice goes only to a set whose list changed.
    void noticesAgreeWithTheRules()
    {
        // Mirror of each set, fed from the notices: Granted sets holding, and Lost or a release
        // clears it; advice is the last Advice's types.
        struct Model
        {
            QString owner;
            int rank;
            quint32 types;
            bool alwaysReply;
            bool autoRelease;
            bool holding = false;
            quint32 advice = 0;
        };
        QMap<quint32, Model> sets;
        // A set could be granted now when no other holder shares a type with it at a rank at least
        // its own. Lower-ranked holders don't block, since an acquire takes from them.
        const auto grantable = [&](quint32 id) {
            for (auto it = sets.cbegin(); it != sets.cend(); ++it) {
                if (it.key() != id && it->holding && (it->types & sets[id].types) && it->rank >= sets[id].rank)
                    return false;
            }
            return true;
        };

        // A fixed seed makes every run do the same operations, so a failure repeats.
        QRandomGenerator random(20261208);
        for (int step = 0; step < 20000; ++step) {
            notices.clear();
            const QList<quint32> ids = sets.keys();
            const quint32 id = ids.isEmpty() ? 0 : ids.at(random.bounded(ids.size()));
            // bounded's upper end is exclusive. Below 3 sets only adds happen, above 12 no add
            // does, and otherwise operations 0 to 5 are drawn, with acquire (1 or 2) twice as
            // likely as the rest. So id is only used once sets exist.
            const int operation = ids.size() < 3 ? 0 : random.bounded(ids.size() > 12 ? 1 : 0, 6);
            const QString owner = QString::number(random.bounded(3));
            QString what;
            if (operation == 0) {
                // Ranks 0 to 3 and a nonzero mask over six types.
                Model set{ owner, random.bounded(4), quint32(random.bounded(1, 1 << 6)), random.bounded(2) == 0,
                           random.bounded(2) == 0 };
                const quint32 added =
                        arbiter.addSet(set.owner, set.rank, set.types, set.alwaysReply, set.autoRelease, notices);
                sets.insert(added, set);
                what = QStringLiteral("add %1").arg(added);
                QVERIFY(!notices.isEmpty() && notices.constLast().setId == added);
                QVERIFY(notices.constLast().kind == Arbiter::Notice::Advice);
                // Storing the complement makes the first Advice differ from the recorded one, so
                // the check below passes for it; e.g. types 0b100 are stored as ~0b100.
                sets[added].advice = ~notices.constLast().types; // the first Advice always counts
            } else if (operation <= 2) {
                arbiter.acquire(id, notices);
                what = QStringLiteral("acquire %1").arg(id);
            } else if (operation == 3) {
                arbiter.release(id, notices);
                // A release ends holding without any Lost notice.
                sets[id].holding = false;
                what = QStringLiteral("release %1").arg(id);
            } else if (operation == 4) {
                arbiter.removeSet(id, notices);
                // The model forgets the set before the notices are checked, so any notice naming
                // it fails the check below.
                sets.remove(id);
                what = QStringLiteral("remove %1").arg(id);
            } else {
                const int removed = arbiter.removeOwner(owner, notices);
                // removeOwner must report exactly how many sets that owner had, 0 included.
                QCOMPARE(removed, int(std::count_if(sets.cbegin(), sets.cend(), [&](const Model &set) {
                             return set.owner == owner;
                         })));
                for (auto it = sets.begin(); it != sets.end();)
                    it = it->owner == owner ? sets.erase(it) : std::next(it);
                what = QStringLiteral("remove owner %1").arg(owner);
            }
            const QByteArray context =
                    (what + QStringLiteral(": ") + text(notices).join(QStringLiteral(", "))).toUtf8();

            for (const Arbiter::Notice &notice : qAsConst(notices)) {
                QVERIFY2(sets.contains(notice.setId), context);
                Model &set = sets[notice.setId];
                if (notice.kind == Arbiter::Notice::Granted) {
                    // A grant must carry all of the set's types.
                    QCOMPARE(notice.types, set.types);
                    set.holding = true;
                } else if (notice.kind == Arbiter::Notice::Lost) {
                    QVERIFY2(set.holding, context);
                    set.holding = false;
                } else if (notice.kind == Arbiter::Notice::Advice) {
                    // An Advice must change the set's list.
                    QVERIFY2(notice.types != set.advice, context);
                    set.advice = notice.types;
                }
            }
            quint32 held = 0;
            for (auto it = sets.cbegin(); it != sets.cend(); ++it) {
                // held gathers the types of the holders seen so far, so a second holder of any
                // type fails here.
                QVERIFY2(!it->holding || !(held & it->types), context);
                if (it->holding)
                    held |= it->types;
                // A set left waiting while it could be granted would mean the arbiter missed a
                // grant.
                QVERIFY2(!arbiter.isWaiting(it.key()) || !grantable(it.key()), context);
                QVERIFY2(!(arbiter.isWaiting(it.key()) && it->holding), context);
                // The last advice must be all of a set's types or none.
                QVERIFY2(it->advice == (grantable(it.key()) ? it->types : 0), context);
            }
        }
    }
};

// No application object is made: the Arbiter needs no event loop here.
QTEST_APPLESS_MAIN(TestArbiter)
#include "tst_arbiter.moc"
