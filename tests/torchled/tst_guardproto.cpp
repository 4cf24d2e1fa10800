// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The guard's line codec on its own: what torch_led_guard_append() writes,
// torch_led_guard_parse() reads back unchanged, within the bounds; anything
// else it refuses.

// GIO's headers name members "signals", which Qt defines as a macro.
#include <torchled.h>

#include <QTest>

namespace {

struct Entry
{
    TorchLedGuardAction action = TORCH_LED_GUARD_LIT;
    quint64 id = 0;
    bool viaLogind = false;
    QByteArray trigger; // null: none
    QByteArray dir;
};

QByteArray line(const Entry &entry)
{
    TorchLedGuardEntry raw = {};
    raw.action = entry.action;
    raw.id = entry.id;
    raw.via_logind = entry.viaLogind;
    raw.trigger = entry.trigger.isNull() ? nullptr : const_cast<gchar *>(entry.trigger.constData());
    raw.dir = const_cast<gchar *>(entry.dir.constData());
    GString *text = g_string_new(nullptr);
    torch_led_guard_append(text, &raw);
    QByteArray written(text->str, int(text->len));
    g_string_free(text, TRUE);
    return written;
}

// Parses one line without its newline; false if refused.
bool parse(const QByteArray &text, Entry *entry, bool *end = nullptr)
{
    TorchLedGuardEntry raw;
    gboolean isEnd = FALSE;
    GError *error = nullptr;
    const bool ok = torch_led_guard_parse(text.constData(), &raw, &isEnd, &error);
    if (ok) {
        entry->action = raw.action;
        entry->id = raw.id;
        entry->viaLogind = raw.via_logind;
        entry->trigger = raw.trigger ? QByteArray(raw.trigger) : QByteArray();
        entry->dir = raw.dir ? QByteArray(raw.dir) : QByteArray();
    } else if (!error || error->code != G_IO_ERROR_INVALID_DATA) {
        qWarning("refused without the error it promises");
        return false;
    }
    if (end)
        *end = isEnd;
    torch_led_guard_entry_clear(&raw);
    g_clear_error(&error);
    return ok;
}

// Round trip of one entry: one line, closed by its newline, read back.
bool roundTrips(const Entry &entry)
{
    const QByteArray written = line(entry);
    Entry back;
    if (!written.endsWith('\n') || written.count('\n') != 1 || !parse(written.chopped(1), &back))
        return false;
    return back.action == entry.action && back.id == entry.id && back.viaLogind == entry.viaLogind
            && back.trigger == entry.trigger && back.trigger.isNull() == entry.trigger.isNull()
            && back.dir == entry.dir;
}

} // namespace

class GuardProtoTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyByteRoundTrips()
    {
        QByteArray all;
        for (int byte = 1; byte < 256; ++byte) {
            const QByteArray dir = "/sys/class/leds/a" + QByteArray(1, char(byte)) + "b";
            all += char(byte);
            for (TorchLedGuardAction action : { TORCH_LED_GUARD_LIT, TORCH_LED_GUARD_OUT }) {
                const Entry entry{ action, action == TORCH_LED_GUARD_OUT ? quint64(byte) : 0, byte % 2 == 0,
                                   QByteArray(), dir };
                QVERIFY2(roundTrips(entry), line(entry).constData());
            }
        }
        QVERIFY(roundTrips({ TORCH_LED_GUARD_LIT, 0, false, QByteArray(), all }));
        // The word that stands for "none", as a field of its own.
        QVERIFY(roundTrips({ TORCH_LED_GUARD_LIT, 0, true, "-", "-" }));
        QCOMPARE(line({ TORCH_LED_GUARD_LIT, 0, false, "-", "-" }), QByteArray("lit direct \\055 \\055\n"));
        QVERIFY(roundTrips({ TORCH_LED_GUARD_OUT, 7, true, "timer", "/sys/class/leds/white:flash" }));

        Entry done;
        QCOMPARE(line({ TORCH_LED_GUARD_DONE, 42, false, QByteArray(), QByteArray() }), QByteArray("done 42\n"));
        QVERIFY(parse("done 42", &done) && done.action == TORCH_LED_GUARD_DONE && done.id == 42);
        bool end = false;
        QVERIFY(parse("end", &done, &end) && end);
        QVERIFY(parse("sleep", &done) && done.action == TORCH_LED_GUARD_SLEEP);
        QVERIFY(parse("wake", &done) && done.action == TORCH_LED_GUARD_WAKE);
    }

    // A warning is one field, whatever its text, cut to its bound at a
    // character and made valid UTF-8 on the way.
    void warningsStayOneLine_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("read");
        QTest::newRow("spaces, a newline, a backslash")
                << QByteArray("the bus (a\\b):\nno") << QByteArray("the bus (a\\b):\nno");
        QTest::newRow("invalid UTF-8") << QByteArray("a\xff b") << QByteArray("a\xef\xbf\xbd b");
        const QByteArray e = QByteArray("\xc3\xa9");
        QTest::newRow("cut at a character")
                << e.repeated(TORCH_LED_GUARD_TEXT_MAX) << e.repeated(TORCH_LED_GUARD_TEXT_MAX / 2);
    }
    void warningsStayOneLine()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, read);
        TorchLedGuardEntry raw = {};
        raw.action = TORCH_LED_GUARD_WARNING;
        raw.text = text.data();
        GString *written = g_string_new(nullptr);
        torch_led_guard_append(written, &raw);
        const QByteArray line(written->str, int(written->len));
        g_string_free(written, TRUE);
        QVERIFY(line.endsWith('\n') && line.count('\n') == 1 && line.size() < TORCH_LED_GUARD_LINE_MAX);
        TorchLedGuardEntry back;
        gboolean end = FALSE;
        QVERIFY(torch_led_guard_parse(line.chopped(1).constData(), &back, &end, nullptr));
        QCOMPARE(back.action, TORCH_LED_GUARD_WARNING);
        QCOMPARE(QByteArray(back.text), read);
        torch_led_guard_entry_clear(&back);
    }

    void bounds_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("accepted");
        const QByteArray longest(TORCH_LED_GUARD_DIR_MAX - 1, 'd');
        QTest::newRow("longest directory") << "lit direct - /" + longest << true;
        QTest::newRow("directory a byte too long") << "lit direct - /d" + longest << false;
        // Escaped, a space is four bytes: the bound is on what is written.
        const QByteArray spaces = QByteArray("\\040").repeated(TORCH_LED_GUARD_DIR_MAX / 4);
        QTest::newRow("longest directory, escaped") << "lit direct - " + spaces << true;
        QTest::newRow("escaped directory too long") << "lit direct - /" + spaces << false;
        const QByteArray trigger(TORCH_LED_TRIGGER_MAX, 't');
        QTest::newRow("longest trigger") << "lit direct " + trigger + " /a" << true;
        QTest::newRow("trigger too long") << "lit direct t" + trigger + " /a" << false;
        QTest::newRow("largest number") << QByteArray("out 18446744073709551615 direct - /a") << true;
        QTest::newRow("number too large") << QByteArray("out 18446744073709551616 direct - /a") << false;
        QTest::newRow("number 0") << QByteArray("done 0") << false;
        QTest::newRow("line too long") << "lit direct - /" + QByteArray(TORCH_LED_GUARD_LINE_MAX, 'd') << false;
    }
    void bounds()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, accepted);
        Entry entry;
        QCOMPARE(parse(text, &entry), accepted);
    }

    // What the owner checks before it names an LED: the bound of the parser.
    void directoryFits()
    {
        const QByteArray longest(TORCH_LED_GUARD_DIR_MAX, 'd');
        QVERIFY(torch_led_guard_dir_fits(longest.constData(), nullptr));
        QVERIFY(!torch_led_guard_dir_fits((longest + 'd').constData(), nullptr));
        const QByteArray spaces(TORCH_LED_GUARD_DIR_MAX / 4, ' ');
        QVERIFY(torch_led_guard_dir_fits(spaces.constData(), nullptr));
        QVERIFY(!torch_led_guard_dir_fits((spaces + ' ').constData(), nullptr));
        GError *error = nullptr;
        QVERIFY(!torch_led_guard_dir_fits("", &error));
        QVERIFY(error && error->domain == G_IO_ERROR);
        g_clear_error(&error);
    }

    void refuses_data()
    {
        QTest::addColumn<QByteArray>("text");
        for (const char *text : { "",
                                  "end ",
                                  " end",
                                  "END",
                                  "lit",
                                  "lit direct /a",
                                  "lit direct - /a more",
                                  "lit later - /a",
                                  "lit direct -  /a",
                                  "lit direct - ",
                                  "out direct - /a",
                                  "out 1 direct /a",
                                  "out x direct - /a",
                                  "out -1 direct - /a",
                                  "out +1 direct - /a",
                                  "out 0x1 direct - /a",
                                  "done",
                                  "done 1 2",
                                  "done x",
                                  "sleep 1",
                                  "wake now",
                                  "warning",
                                  "warning two words",
                                  "warning a\\q",
                                  "lit direct - /a\\",
                                  "lit direct - /a\\0",
                                  "lit direct - /a\\08",
                                  "lit direct - /a\\400",
                                  "lit direct - /a\\000b",
                                  "lit direct - /a\\x41",
                                  "lit direct - /a\tb",
                                  "lit direct - /a\x7f",
                                  "lit direct [timer] /a",
                                  "lit direct tim\\040er /a" }) {
            QTest::newRow(text) << QByteArray(text);
        }
    }
    void refuses()
    {
        QFETCH(QByteArray, text);
        Entry entry;
        bool end = false;
        QVERIFY(!parse(text, &entry, &end));
        QVERIFY(!end);
    }
};

QTEST_GUILESS_MAIN(GuardProtoTest)
#include "tst_guardproto.moc"
