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

// The torch resource as the policy library's type; constructionRegistersAndStartsIdleTimer pins
// its numeric value.
const auto Torch = static_cast<ResourceType>(Flashlight::CameraResource);

// One captured Qt message together with its logging context, so tests can check the category and
// whether file, line and function are absent.
struct MessageRecord
{
    QtMsgType type;
    QByteArray category;
    const char *file;
    int line;
    const char *function;
    QString text;
};
// Filled by recordMessage while it is the installed handler; each test that reads it clears it
// first.
QList<MessageRecord> recordedMessages;

void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // The context pointers are stored as given; the tests only compare them with null.
    recordedMessages.append({ type, context.category, context.file, context.line, context.function, text });
}

} // namespace

// Each test builds its own Harness, so the service and its fake resource set exist only for that
// test, and cleanup() then checks that no element outlived them.
class TestFlashlightService : public QObject
{
    Q_OBJECT

private:
    // The service with the handles a test drives it through.
    struct Harness
    {
        // Declared first, so it is constructed before set, calls and changed, which are looked up
        // on it in the initializer list.
        FlashlightService service;
        ResourceSet *set;
        ResourceSetPrivate *calls;
        QSignalSpy changed;

        // Finds the resource set the service created as its child and reaches its fake private
        // part, where construction has already recorded its calls.
        Harness()
            : set(service.findChild<ResourceSet *>())
            , calls(ResourceSetPrivate::of(set))
            , changed(&service, &FlashlightService::flashlightOnChanged)
        {
        }

        // Emits the set's signals just as the policy library would; the checks that follow assume
        // the service's handlers have already run.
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
            // Forgets the signal and log entries caused by lighting, so callers count only what
            // follows.
            changed.clear();
            TestElements::log().clear();
        }
    };

private Q_SLOTS:
    void initTestCase()
    {
        // A refcount fault in the service shows up as a GLib critical.
        g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
        // gst_init must run before the static plugin is registered.
        gst_init(nullptr, nullptr);
        TestElements::registerElements();
    }

    // Clears the log and the behaviour switches, which lightingFailures changes.
    void init() { TestElements::reset(); }

    // Every path must leave no element behind once the service is gone.
    void cleanup() { QCOMPARE(TestElements::liveInstances(), 0); }

    void constructionRegistersAndStartsIdleTimer()
    {
        Harness harness;
        QCOMPARE(harness.set->parent(), &harness.service);
        QVERIFY(harness.calls->alwaysReply);
        QVERIFY(harness.calls->autoRelease);
        QCOMPARE(harness.calls->resources, QList<ResourceType>{ Torch });
        // Spelled out rather than taken from flashlight.h: the contract itself.
        QCOMPARE(harness.calls->applicationClass, QStringLiteral("background"));
        QCOMPARE(int(Torch), 13);
        QCOMPARE(harness.calls->initCount, 1);
        QVERIFY(!harness.service.flashlightOn());
        QVERIFY(harness.idleTimer().isActive());
        QVERIFY(harness.idleTimer().isSingleShot());
        // Single shot at 120000 ms, so the service gets one idle timeout after two minutes.
        QCOMPARE(harness.idleTimer().interval(), 120000);
    }

    void toggleNeedsTheResourceAdvised()
    {
        Harness harness;
        QVERIFY(!harness.service.toggleFlashlight());
        // Another resource type advised on its own does not count: the toggle neither records a
        // request nor calls acquire.
        harness.advise({ static_cast<ResourceType>(5) });
        QVERIFY(!harness.service.toggleFlashlight());
        QVERIFY(!harness.requestedOn());
        QCOMPARE(harness.calls->acquireCount, 0);

        harness.advise({ static_cast<ResourceType>(5), Torch });
        // Toggling only asks for the resource; nothing is lit and no element is created until the
        // grant arrives.
        QVERIFY(harness.service.toggleFlashlight());
        QCOMPARE(harness.calls->acquireCount, 1);
        QVERIFY(!harness.service.flashlightOn());
        QVERIFY(TestElements::log().isEmpty());

        // A later report without the resource blocks toggling again.
        harness.advise({});
        QVERIFY(!harness.service.toggleFlashlight());
        // The request from the earlier toggle stays recorded even though this toggle is refused.
        QVERIFY(harness.requestedOn());
    }

    void grantLightsAndTogglePutsOut()
    {
        Harness harness;
        harness.advise({ Torch });
        QVERIFY(harness.service.toggleFlashlight());
        harness.grant();

        QVERIFY(harness.service.flashlightOn());
        QCOMPARE(harness.changed.count(), 1);
        QCOMPARE(harness.changed.at(0).at(0).toBool(), true);
        QVERIFY(!harness.idleTimer().isActive());
        // Properties are set before the first state change, and the pipeline passes through every
        // state up to PLAYING.
        const QStringList expected{ "video-torch=true", "mode=2", "NULL->READY", "READY->PAUSED", "PAUSED->PLAYING" };
        QCOMPARE(TestElements::log(), expected);

        // The resource goes back only once the torch is out.
        int releasesWhenOut = -1;
        // Runs when the off signal is emitted; the release count it captures shows that the
        // release happens only after the signal.
        connect(&harness.service, &FlashlightService::flashlightOnChanged, this, [&](bool on) {
            if (!on)
                releasesWhenOut = harness.calls->releaseCount;
        });
        QVERIFY(harness.service.toggleFlashlight());
        QVERIFY(!harness.service.flashlightOn());
        QCOMPARE(harness.changed.count(), 2);
        QCOMPARE(harness.changed.at(1).at(0).toBool(), false);
        QCOMPARE(releasesWhenOut, 0);
        QCOMPARE(harness.calls->releaseCount, 1);
        // With the torch out, the idle timer runs again and every element has been freed.
        QVERIFY(harness.idleTimer().isActive());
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
        Harness harness;
        if (lit) {
            harness.light();
            // A denial while lit clears the request but leaves the torch lit.
            harness.deny();
        } else {
            harness.advise({ Torch });
            QVERIFY(harness.service.toggleFlashlight());
            // The second toggle withdraws the request before any grant arrives and returns false;
            // nothing is released yet.
            QVERIFY(!harness.service.toggleFlashlight());
            QCOMPARE(harness.calls->releaseCount, 0);
        }

        // Stopped here so that the isActive check below shows the grant itself restarts it.
        harness.idleTimer().stop();
        harness.grant();
        QVERIFY(!harness.service.flashlightOn());
        QCOMPARE(harness.changed.count(), 1);
        QCOMPARE(harness.changed.at(0).at(0).toBool(), false);
        QVERIFY(harness.idleTimer().isActive());
        QCOMPARE(harness.calls->releaseCount, 1);
        QVERIFY(!harness.requestedOn());
        QCOMPARE(TestElements::liveInstances(), 0);
        // The service can ask again, so this toggle makes a second acquire.
        QVERIFY(harness.service.toggleFlashlight());
        QCOMPARE(harness.calls->acquireCount, 2);
    }

    void denialClearsTheRequestOnly()
    {
        Harness harness;
        harness.advise({ Torch });
        QVERIFY(harness.service.toggleFlashlight());
        harness.deny();
        QVERIFY(!harness.requestedOn());
        QVERIFY(!harness.service.flashlightOn());
        // Nothing was lit, so no change is signalled.
        QCOMPARE(harness.changed.count(), 0);
        QVERIFY(harness.service.toggleFlashlight());
        QCOMPARE(harness.calls->acquireCount, 2);
    }

    void denialWhileLitLeavesTheTorchLit()
    {
        Harness harness;
        harness.light();
        harness.deny();
        QVERIFY(harness.service.flashlightOn());
        QCOMPARE(harness.changed.count(), 0);
        // Requested off while lit: the toggle only asks for on again.
        QVERIFY(!harness.service.toggleFlashlight());
        QVERIFY(harness.service.flashlightOn());
        // The request is back on and the camera is still held.
        QCOMPARE(harness.calls->releaseCount, 0);
    }

    // An offer taken back while lit: the toggles that would put the torch
    // out do so, in as many steps as ever (one when requested on, two after
    // a denial), give the camera back, and leave the next toggle refused.
    void toggleWhileLitWithoutTheOffer_data()
    {
        QTest::addColumn<bool>("denied");
        // The one type on offer, if any.
        QTest::addColumn<int>("offered");
        QTest::newRow("requested on, nothing offered") << false << -1;
        QTest::newRow("requested on, another type offered") << false << 5;
        QTest::newRow("denied while lit, nothing offered") << true << -1;
    }

    void toggleWhileLitWithoutTheOffer()
    {
        QFETCH(bool, denied);
        QFETCH(int, offered);
        Harness harness;
        harness.light();
        if (denied)
            harness.deny();
        // An offered value of -1 gives an empty list; any other value gives a list holding only
        // that type.
        harness.advise(offered < 0 ? QList<ResourceType>() : QList<ResourceType>{ ResourceType(offered) });
        if (denied) {
            // After a denial the first toggle only sets the request on again, just as it would
            // with the offer present, and puts nothing out.
            QVERIFY(!harness.service.toggleFlashlight());
            QVERIFY(harness.service.flashlightOn());
            QCOMPARE(harness.calls->releaseCount, 0);
        }

        // This toggle puts the torch out even though the resource is no longer offered.
        QVERIFY(harness.service.toggleFlashlight());
        QVERIFY(!harness.service.flashlightOn());
        QCOMPARE(harness.changed.count(), 1);
        QCOMPARE(harness.changed.at(0).at(0).toBool(), false);
        QCOMPARE(harness.calls->releaseCount, 1);
        QVERIFY(harness.idleTimer().isActive());
        QCOMPARE(TestElements::liveInstances(), 0);

        // Without the offer the next toggle is refused and nothing more is acquired.
        QVERIFY(!harness.service.toggleFlashlight());
        QVERIFY(!harness.requestedOn());
        QCOMPARE(harness.calls->acquireCount, 1);
    }

    void lossPutsOutWithoutRelease()
    {
        Harness harness;
        harness.light();
        harness.lose();
        QVERIFY(!harness.service.flashlightOn());
        QCOMPARE(harness.changed.count(), 1);
        QCOMPARE(harness.changed.at(0).at(0).toBool(), false);
        QVERIFY(harness.idleTimer().isActive());
        // A lost resource is not given back, yet the next toggle still acquires afresh.
        QCOMPARE(harness.calls->releaseCount, 0);
        QCOMPARE(TestElements::liveInstances(), 0);
        QVERIFY(harness.service.toggleFlashlight());
        QCOMPARE(harness.calls->acquireCount, 2);
    }

    void grantWhileLitWarnsOnly()
    {
        Harness harness;
        harness.light();
        // The warning must appear with exactly this text; QTest fails the test if it never comes.
        QTest::ignoreMessage(QtWarningMsg, "Pipeline was already up.");
        harness.grant();
        QVERIFY(harness.service.flashlightOn());
        QCOMPARE(harness.changed.count(), 0);
        // The torch is still lit, so the timer stays stopped, and no element saw a property or
        // state change.
        QVERIFY(!harness.idleTimer().isActive());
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
        // An empty name hides no factory; the sink without a pad makes the link fail instead.
        QTest::newRow("no link") << QByteArray() << false << false
                                 << QStringList{
                                        "failed to link flashlight gstreamer source and sink elements in pipeline"
                                    };
        // The source's own error is reported first, then the start failure.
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

        // Declared before the harness, so it is destroyed after the service's elements and puts
        // the factory back for later tests.
        QScopedPointer<TestElements::HiddenFactory> hide;
        if (!hidden.isEmpty())
            hide.reset(new TestElements::HiddenFactory(hidden.constData()));
        // Set before the grant, because the elements are created only when the grant arrives.
        TestElements::sinkHasPad = sinkHasPad;
        TestElements::sourceFailsToStart = sourceFailsToStart;

        Harness harness;
        harness.advise({ Torch });
        QVERIFY(harness.service.toggleFlashlight());
        // Each expected warning must be registered before the grant that produces it.
        for (const QString &warning : warnings)
            QTest::ignoreMessage(QtWarningMsg, warning.toUtf8().constData());
        harness.grant();

        QVERIFY(!harness.service.flashlightOn());
        // The torch never lit, so no change is signalled, even though the grant is given back and
        // the request is cleared.
        QCOMPARE(harness.changed.count(), 0);
        QVERIFY(harness.idleTimer().isActive());
        QCOMPARE(TestElements::liveInstances(), 0);
        QCOMPARE(harness.calls->releaseCount, 1);
        QVERIFY(!harness.requestedOn());

        QVERIFY(harness.service.toggleFlashlight());
        QCOMPARE(harness.calls->acquireCount, 2);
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
        Harness harness;
        harness.light();
        GstElement *source = harness.service.source;
        // join ensures the message is posted before the handler is installed; the service only
        // handles it once QTRY_COMPARE runs the event loop, which is why the record is made at
        // all.
        std::thread poster([source, isError] {
            GError *error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_WRITE, "the LED went away");
            gst_element_post_message(source,
                                     isError ? gst_message_new_error(GST_OBJECT(source), error, nullptr)
                                             : gst_message_new_warning(GST_OBJECT(source), error, nullptr));
            // gst_message_new_error and gst_message_new_warning copy the GError, so it is freed
            // here.
            g_error_free(error);
        });
        poster.join();

        recordedMessages.clear();
        const QtMessageHandler previous = qInstallMessageHandler(recordMessage);
        // Restores the previous handler on every way out, including a failed QTRY_COMPARE.
        auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });
        // Runs the event loop until exactly one message has been recorded, or until QTRY's default
        // timeout.
        QTRY_COMPARE(recordedMessages.size(), 1);
        QCOMPARE(recordedMessages.first().text, line);

        QCOMPARE(harness.service.flashlightOn(), !isError);
        QCOMPARE(harness.requestedOn(), !isError);
        QCOMPARE(harness.calls->releaseCount, isError ? 1 : 0);
        // The timer runs again only after an error has put the torch out.
        QCOMPARE(harness.idleTimer().isActive(), isError);
        QCOMPARE(harness.changed.count(), isError ? 1 : 0);
        if (isError) {
            QCOMPARE(harness.changed.at(0).at(0).toBool(), false);
            QCOMPARE(TestElements::liveInstances(), 0);
            QVERIFY(harness.service.toggleFlashlight());
            QCOMPARE(harness.calls->acquireCount, 2);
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
        Harness harness;
        if (lit)
            harness.light();

        // A zero interval makes the idle timeout fire on the next pass of the event loop.
        harness.idleTimer().start(0);
        QTimer guard;
        // Exit code 1 after ten seconds marks a hang, distinct from the 0 the idle quit must
        // produce.
        connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        guard.start(10000);
        QCOMPARE(QCoreApplication::exec(), 0);

        QVERIFY(!harness.service.flashlightOn());
        QCOMPARE(TestElements::liveInstances(), 0);
        QCOMPARE(harness.changed.count(), lit ? 1 : 0);
        if (lit) {
            QCOMPARE(harness.changed.at(0).at(0).toBool(), false);
            // Putting out on idle keeps the request and releases nothing, unlike toggling off.
            QVERIFY(harness.requestedOn());
        }
        QCOMPARE(harness.calls->releaseCount, 0);
    }

    void destructionWhileLitPutsOutSilently()
    {
        int emitted = 0;
        {
            Harness harness;
            harness.light();
            // Connected after lighting, so it counts only signals emitted while the harness is
            // destroyed.
            connect(&harness.service, &FlashlightService::flashlightOnChanged, this, [&emitted] { ++emitted; });
        }
        QCOMPARE(emitted, 0);
        // The source was taken down to NULL during destruction even though nothing was signalled.
        QVERIFY(TestElements::log().contains(QStringLiteral("READY->NULL")));
    }

    void warningsCarryNoSourceContext()
    {
        Harness harness;
        harness.light();
        recordedMessages.clear();
        // Captures only the warning caused by the duplicate grant.
        QtMessageHandler previous = qInstallMessageHandler(recordMessage);
        harness.grant();
        qInstallMessageHandler(previous);

        QCOMPARE(recordedMessages.size(), 1);
        const MessageRecord &message = recordedMessages.first();
        QCOMPARE(message.type, QtWarningMsg);
        QCOMPARE(message.category, QByteArray("default"));
        // No file, line or function means the warning carries no source context.
        QCOMPARE(message.file, nullptr);
        QCOMPARE(message.line, 0);
        QCOMPARE(message.function, nullptr);
        QCOMPARE(message.text, QStringLiteral("Pipeline was already up."));
    }
};

QTEST_GUILESS_MAIN(TestFlashlightService)
#include "tst_flashlightservice.moc"
