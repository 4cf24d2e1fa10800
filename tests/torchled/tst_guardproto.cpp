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
    quint64 wish = 0;
    QByteArray dir; // null: none
    QByteArray text;
};

QByteArray line(const Entry &entry)
{
    TorchLedGuardEntry raw = {};
    raw.action = entry.action;
    raw.id = entry.id;
    raw.wish = entry.wish;
    // A null dir becomes a null pointer, which the writer renders as "-" (see the expected "lit 1
    // 1 2 -" form below), so a null dir and an empty dir stay distinct on the wire.
    raw.dir = entry.dir.isNull() ? nullptr : const_cast<gchar *>(entry.dir.constData());
    raw.text = const_cast<gchar *>(entry.text.constData());
    GString *text = g_string_new(nullptr);
    torch_led_guard_append(text, &raw);
    // The bytes are copied into a QByteArray before the GString is freed. The raw entry only
    // borrows the QByteArrays' buffers, so it is never handed to torch_led_guard_entry_clear.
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
    // On success the parser fills raw with strings of its own. Those strings are copied into the
    // Entry and then released by torch_led_guard_entry_clear below.
    const bool ok = torch_led_guard_parse(text.constData(), &raw, &isEnd, &error);
    if (ok) {
        entry->action = raw.action;
        entry->id = raw.id;
        entry->wish = raw.wish;
        entry->dir = raw.dir ? QByteArray(raw.dir) : QByteArray();
        entry->text = raw.text ? QByteArray(raw.text) : QByteArray();
    } else if (!error || error->code != TORCH_LED_ERROR_INVALID_DATA) {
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
    // Exactly one newline, at the end, shows that nothing in the fields could split the entry into
    // two lines.
    if (!written.endsWith('\n') || written.count('\n') != 1 || !parse(written.chopped(1), &back))
        return false;
    // The null-ness of dir is compared separately because QByteArray's == treats null and empty as
    // equal.
    return back.action == entry.action && back.id == entry.id && back.wish == entry.wish && back.dir == entry.dir
            && back.dir.isNull() == entry.dir.isNull() && back.text == entry.text;
}

} // namespace

// Drives the C codec from torchled.h directly, through GString and GError, with no guard process
// involved.
class GuardProtoTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyByteRoundTrips()
    {
        // Byte 0 is left out because the codec takes NUL-terminated C strings.
        QByteArray all;
        for (int byte = 1; byte < 256; ++byte) {
            // Each byte sits inside a path, between other characters, so escaping has to work
            // mid-field and not only at the ends.
            const QByteArray dir = "/sys/class/leds/a" + QByteArray(1, char(byte)) + "b";
            all += char(byte);
            // The id and wish differ (byte and byte + 1), so swapped fields would fail the
            // comparison. Both start at 1 because bounds() refuses a zero torch or wish.
            const Entry lit{ TORCH_LED_GUARD_LIT, quint64(byte), quint64(byte) + 1, dir, QByteArray() };
            QVERIFY2(roundTrips(lit), line(lit).constData());
            if (byte < 0x80) { // texts are made valid UTF-8
                const Entry failed{ TORCH_LED_GUARD_FAILED, quint64(byte), 1, QByteArray(), "a" + dir };
                QVERIFY2(roundTrips(failed), line(failed).constData());
            }
        }
        // All 255 bytes in one path test escaping of many neighbouring special bytes at once.
        QVERIFY(roundTrips({ TORCH_LED_GUARD_LIT, 1, 1, all, QByteArray() }));
        // No PATH, and the word that stands for it as a PATH of its own.
        QCOMPARE(line({ TORCH_LED_GUARD_LIT, 1, 2, QByteArray(), QByteArray() }), QByteArray("lit 1 2 -\n"));
        QVERIFY(roundTrips({ TORCH_LED_GUARD_LIT, 1, 2, QByteArray(), QByteArray() }));
        // The written form is the octal escape of '-'. Read back, it yields the path "-" rather
        // than "no path".
        QCOMPARE(line({ TORCH_LED_GUARD_LIT, 1, 2, "-", QByteArray() }), QByteArray("lit 1 2 \\055\n"));
        QVERIFY(roundTrips({ TORCH_LED_GUARD_LIT, 1, 2, "-", QByteArray() }));
        // A warning may carry id 0, the same case bounds() accepts as a warning about the process.
        QVERIFY(roundTrips({ TORCH_LED_GUARD_WARNING, 0, 0, QByteArray(), "the process" }));
        // An "out" line carries only its id; the wish of 0 is not written.
        QCOMPARE(line({ TORCH_LED_GUARD_OUT, 9, 0, QByteArray(), QByteArray() }), QByteArray("out 9\n"));
        QVERIFY(roundTrips({ TORCH_LED_GUARD_OUT, 9, 0, QByteArray(), QByteArray() }));
        // Spaces and slashes in log text stay inside one field.
        QVERIFY(roundTrips({ TORCH_LED_GUARD_LOG, 0, 0, QByteArray(), "LED a: writing 255 to /a b/brightness" }));

        Entry entry;
        bool end = false;
        // The bare words "end", "sleep" and "wake" take no fields. Only "end" sets the end flag.
        QVERIFY(parse("end", &entry, &end) && end);
        QVERIFY(parse("sleep", &entry) && entry.action == TORCH_LED_GUARD_SLEEP);
        QVERIFY(parse("wake", &entry) && entry.action == TORCH_LED_GUARD_WAKE);
    }

    // A warning is one field, whatever its text, cut to its bound at a
    // character and made valid UTF-8 on the way.
    void warningsStayOneLine_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("read");
        QTest::newRow("spaces, a newline, a backslash")
                << QByteArray("the bus (a\\b):\nno") << QByteArray("the bus (a\\b):\nno");
        // The invalid byte is replaced by U+FFFD, which is three bytes in UTF-8.
        QTest::newRow("invalid UTF-8") << QByteArray("a\xff b") << QByteArray("a\xef\xbf\xbd b");
        const QByteArray e = QByteArray("\xc3\xa9");
        // The input has TORCH_LED_GUARD_TEXT_MAX two-byte characters, which is twice the byte
        // bound. What is read back is TEXT_MAX / 2 characters, so the cut is counted in bytes but
        // lands between characters.
        QTest::newRow("cut at a character")
                << e.repeated(TORCH_LED_GUARD_TEXT_MAX) << e.repeated(TORCH_LED_GUARD_TEXT_MAX / 2);
    }
    void warningsStayOneLine()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, read);
        TorchLedGuardEntry raw = {};
        raw.action = TORCH_LED_GUARD_WARNING;
        raw.id = 3;
        // The text stays owned by the QByteArray, and raw is never cleared.
        raw.text = text.data();
        GString *written = g_string_new(nullptr);
        torch_led_guard_append(written, &raw);
        const QByteArray line(written->str, int(written->len));
        g_string_free(written, TRUE);
        // The written line stays under TORCH_LED_GUARD_LINE_MAX even for oversized text.
        QVERIFY(line.endsWith('\n') && line.count('\n') == 1 && line.size() < TORCH_LED_GUARD_LINE_MAX);
        TorchLedGuardEntry back;
        gboolean end = FALSE;
        // A null GError pointer is accepted here.
        QVERIFY(torch_led_guard_parse(line.chopped(1).constData(), &back, &end, nullptr));
        QCOMPARE(back.action, TORCH_LED_GUARD_WARNING);
        QCOMPARE(back.id, quint64(3));
        QCOMPARE(QByteArray(back.text), read);
        // The parsed entry owns its text, so clear releases it.
        torch_led_guard_entry_clear(&back);
    }

    void bounds_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("accepted");
        // "/" plus DIR_MAX - 1 bytes makes exactly TORCH_LED_GUARD_DIR_MAX bytes. For example,
        // with a bound of 4, "/ddd" is accepted and "/dddd" is refused.
        const QByteArray longest(TORCH_LED_GUARD_DIR_MAX - 1, 'd');
        QTest::newRow("longest directory") << "lit 1 1 /" + longest << true;
        QTest::newRow("directory a byte too long") << "lit 1 1 /d" + longest << false;
        // Escaped, a space is four bytes: the bound is on what is written.
        const QByteArray spaces = QByteArray("\\040").repeated(TORCH_LED_GUARD_DIR_MAX / 4);
        QTest::newRow("longest directory, escaped") << "lit 1 1 " + spaces << true;
        QTest::newRow("escaped directory too long") << "lit 1 1 /" + spaces << false;
        // 18446744073709551615 is 2^64 - 1, the largest quint64. One more overflows and is
        // refused.
        QTest::newRow("largest number") << QByteArray("lit 18446744073709551615 18446744073709551615 -") << true;
        QTest::newRow("number too large") << QByteArray("lit 18446744073709551616 1 -") << false;
        // Lit and failed lines refuse a zero id or wish, unlike warnings.
        QTest::newRow("torch 0") << QByteArray("lit 0 1 -") << false;
        QTest::newRow("wish 0") << QByteArray("failed 1 0 x") << false;
        QTest::newRow("warning about the process") << QByteArray("warning 0 x") << true;
        // A line longer than TORCH_LED_GUARD_LINE_MAX is refused, whatever its fields.
        QTest::newRow("line too long") << "lit 1 1 /" + QByteArray(TORCH_LED_GUARD_LINE_MAX, 'd') << false;
    }
    void bounds()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, accepted);
        Entry entry;
        QCOMPARE(parse(text, &entry), accepted);
    }

    // What the owner checks before it names an LED path: the bound of the
    // parser.
    void directoryFits()
    {
        // torch_led_guard_dir_fits takes the unescaped path and measures its written form. DIR_MAX
        // plain bytes fit, but only DIR_MAX / 4 spaces do, since each is written as four bytes.
        const QByteArray longest(TORCH_LED_GUARD_DIR_MAX, 'd');
        QVERIFY(torch_led_guard_dir_fits(longest.constData(), nullptr));
        QVERIFY(!torch_led_guard_dir_fits((longest + 'd').constData(), nullptr));
        const QByteArray spaces(TORCH_LED_GUARD_DIR_MAX / 4, ' ');
        QVERIFY(torch_led_guard_dir_fits(spaces.constData(), nullptr));
        QVERIFY(!torch_led_guard_dir_fits((spaces + ' ').constData(), nullptr));
        GError *error = nullptr;
        // An empty path is refused with an error in the TORCH_LED_ERROR domain.
        QVERIFY(!torch_led_guard_dir_fits("", &error));
        QVERIFY(error && error->domain == TORCH_LED_ERROR);
        g_clear_error(&error);
    }

    void refuses_data()
    {
        QTest::addColumn<QByteArray>("text");
        // The refused lines cover several cases: stray, doubled or missing spaces; uppercase
        // words; missing or extra fields; signed, hex or non-numeric numbers; fields on words that
        // take none; and unknown escapes. They also include escapes that are incomplete, not
        // octal, above \377 or naming NUL, plus raw tab and DEL bytes.
        for (const char *text : { "",
                                  "end ",
                                  " end",
                                  "END",
                                  "lit",
                                  "lit 1 /a",
                                  "lit 1 1 /a more",
                                  "lit 1 1  /a",
                                  "lit 1 1 ",
                                  "lit x 1 /a",
                                  "lit -1 1 /a",
                                  "lit +1 1 /a",
                                  "lit 0x1 1 /a",
                                  "out 1 direct - /a",
                                  "out",
                                  "out 0",
                                  "done 1",
                                  "failed 1 1",
                                  "failed 1 x a",
                                  "failed 1 1 two words",
                                  "sleep 1",
                                  "wake now",
                                  "log",
                                  "log two words",
                                  "warning",
                                  "warning x",
                                  "warning 1 two words",
                                  "warning 1 a\\q",
                                  "lit 1 1 /a\\",
                                  "lit 1 1 /a\\0",
                                  "lit 1 1 /a\\08",
                                  "lit 1 1 /a\\400",
                                  "lit 1 1 /a\\000b",
                                  "lit 1 1 /a\\x41",
                                  "lit 1 1 /a\tb",
                                  "lit 1 1 /a\x7f" }) {
            QTest::newRow(text) << QByteArray(text);
        }
    }
    void refuses()
    {
        QFETCH(QByteArray, text);
        Entry entry;
        bool end = false;
        QVERIFY(!parse(text, &entry, &end));
        // A refused line never reports the end, so a malformed "end" cannot close the stream.
        QVERIFY(!end);
    }
};

QTEST_GUILESS_MAIN(GuardProtoTest)
#include "tst_guardproto.moc"
