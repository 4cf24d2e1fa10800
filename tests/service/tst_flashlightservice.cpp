// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "fakeresourceset.h"
#include "flashlightservice.h"
#include "testelements.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <thread>

using ResourcePolicy::ResourceSet;
using ResourcePolicy::ResourceSetPrivate;
using ResourcePolicy::ResourceType;

namespace {

const auto Torch = static_cast<ResourceType>(13);

struct MessageRecord
{
    QtMsgType type;
    QByteArray category;
    const char *file;
    int line;
    const char *function;
    QString text;
};
QList<MessageRecord> recordedMessages;

void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    recordedMessages.append({ type, context.category, context.file, context.line, context.function, text });
}

} // namespace

class TestFlashlightService : public QObject
{
    Q_OBJECT

private:
    // The service with the handles a test drives it through.
    struct Rig
    {
        FlashlightService service;
        ResourceSet *set;
        ResourceSetPrivate *calls;
        QSignalSpy changed;

        Rig()
            : set(service.findChild<ResourceSet *>())
            , calls(ResourceSetPrivate::of(set))
            , changed(&service, &FlashlightService::flashlightOnChanged)
        {
        }

        void advise(const QList<ResourceType> &available) { emit set->resourcesBecameAvailable(available); }
        void grant() { emit set->resourcesGranted({ Torch }); }
        void deny() { emit set->resourcesDenied(); }
        void lose() { emit set->lostResources(); }
        QTimer &idleTimer() { return service.idleTimer; }
        bool requestedOn() const { return service.requestedOn; }

        // Available, toggled and granted: lit.
        void light()
        {
            advise({ Torch });
            QVERIFY(service.toggleFlashlight());
            grant();
            QVERIFY(service.flashlightOn());
            changed.clear();
            TestElements::log().clear();
        }
    };

private Q_SLOTS:
    void initTestCase()
    {
        // A refcount fault in the service shows up as a GLib critical.
        g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
        gst_init(nullptr, nullptr);
        TestElements::registerElements();
    }

    void init() { TestElements::reset(); }

    // Every path must leave no element behind once the service is gone.
    void cleanup() { QCOMPARE(TestElements::liveInstances(), 0); }

    void constructionRegistersAndStartsIdleTimer()
    {
        Rig rig;
        QCOMPARE(rig.set->parent(), &rig.service);
        QCOMPARE(rig.calls->applicationClass, QStringLiteral("background"));
        QVERIFY(rig.calls->alwaysReply);
        QVERIFY(rig.calls->autoRelease);
        QCOMPARE(rig.calls->resources, QList<ResourceType>{ Torch });
        QCOMPARE(rig.calls->initCount, 1);
        QVERIFY(!rig.service.flashlightOn());
        QVERIFY(rig.idleTimer().isActive());
        QVERIFY(rig.idleTimer().isSingleShot());
        QCOMPARE(rig.idleTimer().interval(), 120000);
    }

    void toggleNeedsTheResourceAdvised()
    {
        Rig rig;
        QVERIFY(!rig.service.toggleFlashlight());
        rig.advise({ static_cast<ResourceType>(5) });
        QVERIFY(!rig.service.toggleFlashlight());
        QVERIFY(!rig.requestedOn());
        QCOMPARE(rig.calls->acquireCount, 0);

        rig.advise({ static_cast<ResourceType>(5), Torch });
        QVERIFY(rig.service.toggleFlashlight());
        QCOMPARE(rig.calls->acquireCount, 1);
        QVERIFY(!rig.service.flashlightOn());
        QVERIFY(TestElements::log().isEmpty());

        // A later report without the resource blocks toggling again.
        rig.advise({});
        QVERIFY(!rig.service.toggleFlashlight());
        QVERIFY(rig.requestedOn());
    }

    void grantLightsAndTogglePutsOut()
    {
        Rig rig;
        rig.advise({ Torch });
        QVERIFY(rig.service.toggleFlashlight());
        rig.grant();

        QVERIFY(rig.service.flashlightOn());
        QCOMPARE(rig.changed.count(), 1);
        QCOMPARE(rig.changed.at(0).at(0).toBool(), true);
        QVERIFY(!rig.idleTimer().isActive());
        const QStringList expected{ "video-torch=true", "mode=2", "NULL->READY", "READY->PAUSED", "PAUSED->PLAYING" };
        QCOMPARE(TestElements::log(), expected);

        // The resource goes back only once the torch is out.
        int releasesWhenOut = -1;
        connect(&rig.service, &FlashlightService::flashlightOnChanged, this, [&](bool on) {
            if (!on)
                releasesWhenOut = rig.calls->releaseCount;
        });
        QVERIFY(rig.service.toggleFlashlight());
        QVERIFY(!rig.service.flashlightOn());
        QCOMPARE(rig.changed.count(), 2);
        QCOMPARE(rig.changed.at(1).at(0).toBool(), false);
        QCOMPARE(releasesWhenOut, 0);
        QCOMPARE(rig.calls->releaseCount, 1);
        QVERIFY(rig.idleTimer().isActive());
        QCOMPARE(TestElements::liveInstances(), 0);
    }

    // A grant that finds the torch unwanted puts it out, starts the timer
    // over and is given back.
    void grantWhenRequestedOff_data()
    {
        QTest::addColumn<bool>("lit");
        QTest::newRow("toggled twice before the grant") << false;
        QTest::newRow("denied while lit") << true;
    }

    void grantWhenRequestedOff()
    {
        QFETCH(bool, lit);
        Rig rig;
        if (lit) {
            rig.light();
            rig.deny();
        } else {
            rig.advise({ Torch });
            QVERIFY(rig.service.toggleFlashlight());
            QVERIFY(!rig.service.toggleFlashlight());
            QCOMPARE(rig.calls->releaseCount, 0);
        }

        rig.idleTimer().stop();
        rig.grant();
        QVERIFY(!rig.service.flashlightOn());
        QCOMPARE(rig.changed.count(), 1);
        QCOMPARE(rig.changed.at(0).at(0).toBool(), false);
        QVERIFY(rig.idleTimer().isActive());
        QCOMPARE(rig.calls->releaseCount, 1);
        QVERIFY(!rig.requestedOn());
        QCOMPARE(TestElements::liveInstances(), 0);
        QVERIFY(rig.service.toggleFlashlight());
        QCOMPARE(rig.calls->acquireCount, 2);
    }

    void denialClearsTheRequestOnly()
    {
        Rig rig;
        rig.advise({ Torch });
        QVERIFY(rig.service.toggleFlashlight());
        rig.deny();
        QVERIFY(!rig.requestedOn());
        QVERIFY(!rig.service.flashlightOn());
        QCOMPARE(rig.changed.count(), 0);
        QVERIFY(rig.service.toggleFlashlight());
        QCOMPARE(rig.calls->acquireCount, 2);
    }

    void denialWhileLitLeavesTheTorchLit()
    {
        Rig rig;
        rig.light();
        rig.deny();
        QVERIFY(rig.service.flashlightOn());
        QCOMPARE(rig.changed.count(), 0);
        // Requested off while lit: the toggle only asks for on again.
        QVERIFY(!rig.service.toggleFlashlight());
        QVERIFY(rig.service.flashlightOn());
        QCOMPARE(rig.calls->releaseCount, 0);
    }

    void lossPutsOutWithoutRelease()
    {
        Rig rig;
        rig.light();
        rig.lose();
        QVERIFY(!rig.service.flashlightOn());
        QCOMPARE(rig.changed.count(), 1);
        QCOMPARE(rig.changed.at(0).at(0).toBool(), false);
        QVERIFY(rig.idleTimer().isActive());
        QCOMPARE(rig.calls->releaseCount, 0);
        QCOMPARE(TestElements::liveInstances(), 0);
        QVERIFY(rig.service.toggleFlashlight());
        QCOMPARE(rig.calls->acquireCount, 2);
    }

    void grantWhileLitWarnsOnly()
    {
        Rig rig;
        rig.light();
        QTest::ignoreMessage(QtWarningMsg, "Pipeline was already up.");
        rig.grant();
        QVERIFY(rig.service.flashlightOn());
        QCOMPARE(rig.changed.count(), 0);
        QVERIFY(!rig.idleTimer().isActive());
        QVERIFY(TestElements::log().isEmpty());
    }

    void lightingFailures_data()
    {
        QTest::addColumn<QByteArray>("hidden");
        QTest::addColumn<bool>("sinkHasPad");
        QTest::addColumn<bool>("sourceFailsToStart");
        QTest::addColumn<QStringList>("warnings");

        QTest::newRow("no source") << QByteArray("droidcamsrc") << true << false
                                   << QStringList{ "failed to create flashlight gstreamer source element" };
        QTest::newRow("no sink") << QByteArray("droideglsink") << true << false
                                 << QStringList{ "failed to create flashlight gstreamer sink element" };
        QTest::newRow("no link") << QByteArray() << false << false
                                 << QStringList{
                                        "failed to link flashlight gstreamer source and sink elements in pipeline"
                                    };
        QTest::newRow("no start") << QByteArray() << true << true
                                  << QStringList{
                                         "flashlight gstreamer element \"src\" error: \"the test LED refused\"",
                                         "failed to start flashlight gstreamer pipeline"
                                     };
    }

    // The torch stays out, the grant is given back, and the next toggle
    // asks afresh.
    void lightingFailures()
    {
        QFETCH(QByteArray, hidden);
        QFETCH(bool, sinkHasPad);
        QFETCH(bool, sourceFailsToStart);
        QFETCH(QStringList, warnings);

        QScopedPointer<TestElements::HiddenFactory> hide;
        if (!hidden.isEmpty())
            hide.reset(new TestElements::HiddenFactory(hidden.constData()));
        TestElements::sinkHasPad = sinkHasPad;
        TestElements::sourceFailsToStart = sourceFailsToStart;

        Rig rig;
        rig.advise({ Torch });
        QVERIFY(rig.service.toggleFlashlight());
        for (const QString &warning : warnings)
            QTest::ignoreMessage(QtWarningMsg, warning.toUtf8().constData());
        rig.grant();

        QVERIFY(!rig.service.flashlightOn());
        QCOMPARE(rig.changed.count(), 0);
        QVERIFY(rig.idleTimer().isActive());
        QCOMPARE(TestElements::liveInstances(), 0);
        QCOMPARE(rig.calls->releaseCount, 1);
        QVERIFY(!rig.requestedOn());

        QVERIFY(rig.service.toggleFlashlight());
        QCOMPARE(rig.calls->acquireCount, 2);
    }

    // Elements post from their own threads while the pipeline plays: an
    // error puts the torch out as a loss does and gives the camera back, a
    // warning is only written.
    void elementMessagesWhileLit_data()
    {
        QTest::addColumn<bool>("isError");
        QTest::addColumn<QString>("line");
        QTest::newRow("error") << true << "flashlight gstreamer element \"src\" error: \"the LED went away\"";
        QTest::newRow("warning") << false << "flashlight gstreamer element \"src\" warning: \"the LED went away\"";
    }

    void elementMessagesWhileLit()
    {
        QFETCH(bool, isError);
        QFETCH(QString, line);
        Rig rig;
        rig.light();
        GstElement *source = rig.service.source;
        std::thread poster([source, isError] {
            GError *error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_WRITE, "the LED went away");
            gst_element_post_message(source,
                                     isError ? gst_message_new_error(GST_OBJECT(source), error, nullptr)
                                             : gst_message_new_warning(GST_OBJECT(source), error, nullptr));
            g_error_free(error);
        });
        poster.join();

        recordedMessages.clear();
        const QtMessageHandler previous = qInstallMessageHandler(recordMessage);
        auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });
        QTRY_COMPARE(recordedMessages.size(), 1);
        QCOMPARE(recordedMessages.first().text, line);

        QCOMPARE(rig.service.flashlightOn(), !isError);
        QCOMPARE(rig.requestedOn(), !isError);
        QCOMPARE(rig.calls->releaseCount, isError ? 1 : 0);
        QCOMPARE(rig.idleTimer().isActive(), isError);
        QCOMPARE(rig.changed.count(), isError ? 1 : 0);
        if (isError) {
            QCOMPARE(rig.changed.at(0).at(0).toBool(), false);
            QCOMPARE(TestElements::liveInstances(), 0);
            QVERIFY(rig.service.toggleFlashlight());
            QCOMPARE(rig.calls->acquireCount, 2);
        }
    }

    void idleTimeoutQuits_data()
    {
        QTest::addColumn<bool>("lit");
        QTest::newRow("out") << false;
        QTest::newRow("lit") << true;
    }

    void idleTimeoutQuits()
    {
        QFETCH(bool, lit);
        Rig rig;
        if (lit)
            rig.light();

        rig.idleTimer().start(0);
        QTimer guard;
        connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        guard.start(10000);
        QCOMPARE(QCoreApplication::exec(), 0);

        QVERIFY(!rig.service.flashlightOn());
        QCOMPARE(TestElements::liveInstances(), 0);
        QCOMPARE(rig.changed.count(), lit ? 1 : 0);
        if (lit) {
            QCOMPARE(rig.changed.at(0).at(0).toBool(), false);
            QVERIFY(rig.requestedOn());
        }
        QCOMPARE(rig.calls->releaseCount, 0);
    }

    void destructionWhileLitPutsOutSilently()
    {
        int emitted = 0;
        {
            Rig rig;
            rig.light();
            connect(&rig.service, &FlashlightService::flashlightOnChanged, this, [&emitted] { ++emitted; });
        }
        QCOMPARE(emitted, 0);
        QVERIFY(TestElements::log().contains(QStringLiteral("READY->NULL")));
    }

    void warningsCarryNoSourceContext()
    {
        Rig rig;
        rig.light();
        recordedMessages.clear();
        QtMessageHandler previous = qInstallMessageHandler(recordMessage);
        rig.grant();
        qInstallMessageHandler(previous);

        QCOMPARE(recordedMessages.size(), 1);
        const MessageRecord &message = recordedMessages.first();
        QCOMPARE(message.type, QtWarningMsg);
        QCOMPARE(message.category, QByteArray("default"));
        QCOMPARE(message.file, nullptr);
        QCOMPARE(message.line, 0);
        QCOMPARE(message.function, nullptr);
        QCOMPARE(message.text, QStringLiteral("Pipeline was already up."));
    }
};

QTEST_GUILESS_MAIN(TestFlashlightService)
#include "tst_flashlightservice.moc"
