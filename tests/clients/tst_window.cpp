// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "rig.h"
#include "xserver.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QTest>

/*
 * The settings page in a real window on a real X server, against the real
 * service: clicked as a user clicks it, its switch is seen to change in
 * the pixels the X server holds, and a refusal is seen in its words.
 */
class TestWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_rig.start());
        const QProcessEnvironment env = m_rig.environment();
        qputenv("DBUS_SESSION_BUS_ADDRESS", env.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")).toUtf8());
        qputenv("TORCH_LED_PATH", env.value(QStringLiteral("TORCH_LED_PATH")).toUtf8());
    }

    void switchShowsTheTorch()
    {
        QQuickView view;
        view.engine()->addImportPath(QStringLiteral(QML_IMPORT_DIR));
        view.setSource(QUrl::fromLocalFile(QStringLiteral(WINDOW_QML)));
        QCOMPARE(view.status(), QQuickView::Ready);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QQuickItem *torch = view.rootObject()->findChild<QQuickItem *>(QStringLiteral("torchSwitch"));
        QQuickItem *reason = view.rootObject()->findChild<QQuickItem *>(QStringLiteral("reason"));
        QVERIFY(torch && reason);
        QTRY_VERIFY_WITH_TIMEOUT(torch->isEnabled(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!seen(view, torch).isNull(), 30000);
        const QImage off = seen(view, torch);

        click(view, torch);
        QTRY_COMPARE_WITH_TIMEOUT(m_rig.brightness(), m_rig.maxBrightness(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(torch->property("checked").toBool(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(seen(view, torch) != off, 30000);
        const QImage lit = settled(view, torch);
        QVERIFY(!lit.isNull() && lit != off);
        QCOMPARE(reason->property("text").toString(), QString());

        // A camera application takes the camera: the switch goes off, and
        // the next click is refused, which the page says.
        QVERIFY(m_rig.startApp(QStringLiteral("camera")));
        QTRY_VERIFY_WITH_TIMEOUT(!torch->property("checked").toBool(), 30000);
        // Not pixel for pixel the first picture: the pointer now hovers it.
        QTRY_VERIFY_WITH_TIMEOUT(seen(view, torch) != lit, 30000);
        click(view, torch);
        QTRY_COMPARE_WITH_TIMEOUT(reason->property("text").toString(), QStringLiteral("The camera is in use"), 30000);
        QVERIFY(!torch->property("checked").toBool());
        QCOMPARE(m_rig.brightness(), QByteArray("0"));
    }

private:
    // The switch as the X server holds it.
    static QImage seen(QQuickView &view, QQuickItem *item)
    {
        const QRect area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
        return view.screen()->grabWindow(view.winId(), area.x(), area.y(), area.width(), area.height()).toImage();
    }

    // The switch once its handle has stopped: the same in two pictures a
    // quarter of a second apart, the window free to repaint in between.
    // Two pictures taken at once are the same whatever the handle does.
    static QImage settled(QQuickView &view, QQuickItem *item)
    {
        QImage before = seen(view, item);
        for (int i = 0; i < 120; ++i) {
            QTest::qWait(250);
            const QImage after = seen(view, item);
            if (after == before)
                return after;
            before = after;
        }
        return QImage();
    }

    static void click(QQuickView &view, QQuickItem *item)
    {
        QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier,
                          item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    }

    Rig m_rig{ Rig::BuiltPrograms };
};

// The X server comes before the application, which connects to it.
int main(int argc, char **argv)
{
    XServer x;
    if (!x.start(480, 320))
        return 1;
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    TestWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_window.moc"
