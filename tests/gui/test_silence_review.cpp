// The silence review of a long lesson, from the window against the real ffmpeg and a real project
// file: 300 pauses between tone bursts, their count and lengths, ticking them all, hearing one
// with its context through the window's player, and what the removal says and leaves.
#include "window_fixture.h"

#include "export_steps.h"
#include "layout.h"
#include "main_window.h"
#include "player.h"
#include "project.h"
#include "silence_review.h"
#include "stamp.h"
#include "timeline.h"
#include "treatment.h"

#include <QInputDialog>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTest>

using namespace vesk;

namespace {

QString u8(const char* text) {
    return QString::fromUtf8(text);
}

// Samples in a second. Positions and lengths here are whole sample counts, and dividing by
// double(S) turns them into seconds for the text and the timeline.
constexpr std::int64_t S = 48000;
constexpr int PAUSES = 300;
constexpr std::int64_t BURST = S / 5;

// The pause after burst `i`: 0.8 to 1.1 s, so rows differ in length.
std::int64_t gap(int i) {
    // Multiplied before dividing, so the result is exact: i = 0 gives 8 * 48000 / 10 = 38400
    // samples, i = 3 gives 52800, and i = 4 starts again at 38400.
    return (8 + i % 4) * S / 10;
}

// An answer for one number prompt, to be run later by the modal driver. The value is captured by
// copy because the callback outlives this call.
std::function<void(QWidget*)> number(double value) {
    return [value](QWidget* modal) {
        auto* dialog = qobject_cast<QInputDialog*>(modal);
        QVERIFY(dialog);
        dialog->setDoubleValue(value);
        dialog->accept();
    };
}

} // namespace

// Each test works out the expected pauses itself with found(), then drives the real dialogs
// through run_review() and compares the two. Row n of the review must be element n of found(), so
// both have to ask for the same thresholds over the same stretch of the same track.
class SilenceReviewTest : public QObject, public test::WindowFixture {
    Q_OBJECT

    Project& project() { return *window->project(); }
    std::string track() { return project().doc().track(0).id(); }
    bool idle() {
        // Keeps the event loop turning while it waits, so the window's work can finish; gives up
        // after two minutes.
        return QTest::qWaitFor([this] { return !window->view().busy(); }, 120000);
    }
    // The regions the window's analysis finds, with its default questions answered.
    std::vector<SilenceReview::Region> found() {
        const std::atomic<bool> cancel{false};
        // The -40 and 0.6 must stay equal to the answers run_review() types in, or the expected
        // regions no longer match the rows. The shortest pause, 0.8 s, is still about 0.64 s once
        // trimmed, so all 300 pass the 0.6.
        return find_silences(project().path(), project().state(), 0, project().duration(), track(),
                             -40, 0.6, cancel, {});
    }
    // Opens the review through the window's command; `review` answers it.
    void run_review(const std::function<void(SilenceReview&)>& review) {
        // The three answers are queued before the command runs, so each dialog finds its own
        // waiting, in the order they open: two numbers, then the review.
        test::ModalDriver dialogs;
        bool seen = false;
        dialogs.then(number(-40)).then(number(0.6)).then([&](QWidget* modal) {
            auto* dialog = qobject_cast<SilenceReview*>(modal);
            QVERIFY(dialog);
            // Set only once the third dialog proved to be the review. A QVERIFY that fails inside
            // the callback leaves just the callback, so the check at the end is what shows that
            // the review was reached.
            seen = true;
            review(*dialog);
        });
        window->run(Command::Silences);
        QVERIFY(idle());
        QTRY_COMPARE(dialogs.seen(), 3);
        QVERIFY(seen);
    }

private slots:
    // Runs before every test and every data row, so a removal in one row never reaches the next.
    void init() {
        layer->set_devices({{u8("Microfone de teste"), 0, 2, 0}, {u8("Saída de teste"), 0, 0, 2}},
                           {{u8("Teste")}}, {0, 1});
        open(false);
        // One stored burst, placed 301 times: the pauses are the empty stretches between them.
        const Json first =
            test::add_source_clip(project(), track(), 0, test::sine(BURST, 1, 440, S, 0.5));
        const std::string source = first["source"].get<std::string>();
        // `at` is the end of the last burst placed. First round: 9600 + 38400 = 48000 is where the
        // second burst starts, and 57600 is where it ends. The project closes on a burst, so no
        // pause trails after the last one.
        std::int64_t at = BURST;
        for (int i = 0; i < PAUSES; ++i) {
            at += gap(i);
            project().doc().clips().add(make_clip(source, track(), at, BURST, u8("Gravação")));
            at += BURST;
        }
        // The clips went straight into the document, past the window, so the file is saved and the
        // view refreshed before a test relies on either.
        project().save();
        window->view().refresh();
        window->view().select_track(0);
        // An empty selection: the review then covers the whole project, as found() does.
        window->view().set_selection(0, 0);
    }
    void cleanup() { close(); }

    void lengths_read_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing") << 0.0 << u8("0 s");
        QTest::newRow("below half a second rounds down") << 0.49 << u8("0 s");
        QTest::newRow("half a second rounds up") << 12.5 << u8("13 s");
        QTest::newRow("just under a minute") << 59.4 << u8("59 s");
        // Rounding comes before the split into minutes: 59.5 becomes 60, hence 1 min 00 s and
        // never "60 s".
        QTest::newRow("rounds up to a minute") << 59.5 << u8("1 min 00 s");
        QTest::newRow("two-digit seconds") << 65.0 << u8("1 min 05 s");
        // 3725.2 rounds to 3725, which is 62 * 60 + 5.
        QTest::newRow("past an hour stays in minutes") << 3725.2 << u8("62 min 05 s");
        QTest::newRow("negative counts as nothing") << -3.0 << u8("0 s");
    }
    void lengths_read() {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(pause_length(seconds), text);
    }

    void review_counts_and_ticks() {
        const auto regions = found();
        QCOMPARE(int(regions.size()), PAUSES);
        // Summed in samples and rounded once, at the end. Four neighbouring pauses give 0.64 +
        // 0.74 + 0.84 + 0.94 = 3.16 s, and 75 such groups about 237 s.
        std::int64_t total = 0;
        for (const auto& [a, b] : regions)
            total += b - a;
        const QString all = pause_length(double(total) / S);

        run_review([&](SilenceReview& review) {
            RegionList& list = *review.entries();
            QCOMPARE(list.rowCount(), PAUSES);
            QCOMPARE(review.found_line()->text(),
                     u8("300 pausas encontradas • %1 no total").arg(all));
            QCOMPARE(review.marked_line()->text(), u8("0 marcadas • 0 s a menos"));
            // Each row's length after its times: the pause less 80 ms at each end.
            for (int row : {0, 1, 2, 3, 299}) {
                const QModelIndex entry = list.index(row);
                const auto [a, b] = regions[std::size_t(row)];
                const QString times = stamp(double(a) / S) + u8(" → ") + stamp(double(b) / S);
                // A pause of 0.8 s less 0.16 s is 0.64 s and reads 0.6 s; the pattern repeats
                // every four rows, as in gap().
                const QString length =
                    QStringList{u8("0.6 s"), u8("0.7 s"), u8("0.8 s"), u8("0.9 s")}[row % 4];
                QCOMPARE(entry.data().toString(), times + u8(" • ") + length);
                QCOMPARE(entry.data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
            }
            QVERIFY(list.setData(list.index(0), Qt::Checked, Qt::CheckStateRole));
            QCOMPARE(review.marked_line()->text(), u8("1 marcada • 1 s a menos"));
            QVERIFY(list.setData(list.index(1), Qt::Checked, Qt::CheckStateRole));
            QVERIFY(
                list.setData(list.index(1), Qt::Checked, Qt::CheckStateRole)); // no double count
            // 0.64 + 0.74 = 1.38 s reads 1 s. Counting row 1 twice would give 3 marked and 2.12 s,
            // so both numbers would show it.
            QCOMPARE(review.marked_line()->text(), u8("2 marcadas • 1 s a menos"));

            // Two rows are ticked already: the total must come to all 300 once, not add those two
            // again.
            review.mark_all_button()->click();
            QCOMPARE(review.marked_line()->text(), u8("300 marcadas • %1 a menos").arg(all));
            QCOMPARE(list.index(150).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
            // Taking 0.64 s from about 237 s moves the rounded total down a second, so the line
            // shows whether the tick's length was really subtracted.
            QVERIFY(list.setData(list.index(0), Qt::Unchecked, Qt::CheckStateRole));
            QCOMPARE(
                review.marked_line()->text(),
                u8("299 marcadas • %1 a menos")
                    .arg(pause_length(double(total - (regions[0].second - regions[0].first)) / S)));
            review.unmark_all_button()->click();
            QCOMPARE(review.marked_line()->text(), u8("0 marcadas • 0 s a menos"));
            QCOMPARE(review.ticked().size(), std::size_t(0));
            review.reject();
        });
    }

    void removal_says_what_it_did_data() {
        QTest::addColumn<bool>("all");
        QTest::newRow("every pause") << true;
        QTest::newRow("a single pause") << false;
    }
    void removal_says_what_it_did() {
        QFETCH(bool, all);
        const auto regions = found();
        QCOMPARE(int(regions.size()), PAUSES);
        // Read before the review runs, since accepting it shortens the project.
        const std::int64_t before = project().duration();
        std::int64_t removed = 0;
        // Both branches yield a vector by value, which the loop keeps alive. Pause 5 has the
        // second of the four lengths, about 0.74 s, hence the "1 s" expected below.
        for (const auto& [a, b] : all ? regions : std::vector{regions[5]})
            removed += b - a;
        Timeline& timeline = *window->widgets().timeline;
        timeline.set_view(30, 20); // the user looked somewhere in the middle

        run_review([&](SilenceReview& review) {
            if (all)
                review.mark_all_button()->click();
            else
                QVERIFY(review.entries()->setData(review.entries()->index(5), Qt::Checked,
                                                  Qt::CheckStateRole));
            review.accept();
        });
        QCOMPARE(project().undo_stack().back().label, u8("Remover silêncios revisados"));
        QCOMPARE(project().duration(), before - removed);
        const QString said =
            all ? u8("300 pausas removidas • %1 a menos").arg(pause_length(double(removed) / S))
                : u8("1 pausa removida • 1 s a menos");
        QCOMPARE(window->statusBar()->currentMessage(), said);
        // The whole shortened project is in view, its new end near the right edge.
        QCOMPARE(timeline.origin(), 0.0);
        QVERIFY(timeline.span() >= double(project().duration()) / S);
        // Removing every pause takes the project from 345.2 s to about 108 s, so the fitted view
        // must shrink. One pause less is under a second, which the margin at the right edge may
        // outweigh, so that case is let through.
        QVERIFY(timeline.span() < double(before) / S || !all);
        QVERIFY(timeline.span() < double(project().duration()) / S * 1.1);
    }

    void listening_plays_the_pause_in_context_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<bool>("button"); // "Ouvir" on the current row, else a double-click
        QTest::newRow("the first pause: clamped at the start") << 0 << false;
        QTest::newRow("a pause inside, by its button") << 10 << true;
        QTest::newRow("the last pause: clamped at the end") << PAUSES - 1 << false;
    }
    void listening_plays_the_pause_in_context() {
        QFETCH(int, row);
        QFETCH(bool, button);
        const auto regions = found();
        QCOMPARE(int(regions.size()), PAUSES);
        const auto [a, b] = regions[std::size_t(row)];
        // One second of context on each side, kept within the project. The first pause starts near
        // 0.28 s, so its context would begin before zero; the last ends 0.28 s before the project
        // does.
        const std::int64_t first = std::max<std::int64_t>(0, a - S);
        const std::int64_t end = std::min(project().duration(), b + S);
        // Makes sure the first and last rows really reach the clamps they are there to test.
        if (row == 0)
            QCOMPARE(first, std::int64_t(0));
        if (row == PAUSES - 1)
            QCOMPARE(end, project().duration());
        // Kept to show at the end that listening edits nothing.
        const Json before = project().state();

        run_review([&](SilenceReview& review) {
            QListView& list = *review.list();
            const QModelIndex entry = review.entries()->index(row);
            if (button) {
                // The button plays the current row, so the row is made current first.
                list.setCurrentIndex(entry);
                QVERIFY(review.listen_button()->isEnabled());
                review.listen_button()->click();
            } else {
                // The list lays its rows out in batches after it shows.
                const auto in_view = [&] {
                    // Scrolls again on each try: until the row's batch is laid out, its rectangle
                    // does not yet lead back to the same row.
                    list.scrollTo(entry);
                    return list.indexAt(list.visualRect(entry).center()) == entry;
                };
                QTRY_VERIFY(in_view());
                // As the system delivers one: a press and release, then the double-click.
                const QPoint at = list.visualRect(entry).center();
                QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, at);
                QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, at);
            }
            // Checked before any event runs: the tick is what ends a player.
            Player* player = window->transport().player();
            QVERIFY(player);
            QCOMPARE(player->start.load(), first);
            QCOMPARE(player->end, end);
            // Neither way of listening may tick the row, though the double-click lands on it.
            QCOMPARE(entry.data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
            review.reject();
        });
        QVERIFY(!window->transport().player()); // closing the review stopped it
        QVERIFY(project().state() == before);
    }

    // Shown as the window shows it: the lines and buttons whole on the screen it opens on. With
    // VESK_SCREENSHOT_DIR set, the review is also saved there to be looked at.
    void review_shows_whole() {
        run_review([&](SilenceReview& review) {
            QTRY_VERIFY(review.isVisible());
            // Gives the listen button a row to act on, a different one from the ticked row.
            review.list()->setCurrentIndex(review.entries()->index(2));
            QVERIFY(review.entries()->setData(review.entries()->index(1), Qt::Checked,
                                              Qt::CheckStateRole));
            for (QWidget* part : std::initializer_list<QWidget*>{
                     review.found_line(), review.marked_line(), review.mark_all_button(),
                     review.unmark_all_button(), review.listen_button()}) {
                QVERIFY(part->isVisible());
                // Narrower than its size hint would mean cut-off text; the message names the part
                // that failed.
                QVERIFY2(part->width() >= part->sizeHint().width(),
                         qPrintable(part->accessibleName() + part->property("text").toString()));
                QVERIFY(
                    review.rect().contains(QRect(part->mapTo(&review, QPoint()), part->size())));
            }
            const QString folder = qEnvironmentVariable("VESK_SCREENSHOT_DIR");
            if (!folder.isEmpty()) {
                QTest::qWait(200);
                const QSize screen = review.screen()->availableSize();
                // The screen's size is part of the name, so runs on different screens keep
                // separate pictures.
                QVERIFY(review.grab().save(QStringLiteral("%1/silence-review-%2x%3.png")
                                               .arg(folder)
                                               .arg(screen.width())
                                               .arg(screen.height())));
            }
            review.reject();
        });
    }
};

VESK_WINDOW_TEST_MAIN(SilenceReviewTest)
#include "test_silence_review.moc"
