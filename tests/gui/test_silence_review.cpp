// The silence review of a long lesson, from the window against the real ffmpeg and a real project
// file: 300 pauses between tone bursts, their count and lengths, ticking them all or by a click on
// a row, hearing one with its context through the window's player and stopping it, searching
// again with other numbers, its size on the screen, and what the removal or the shortening says
// and leaves.
#include "window_fixture.h"

#include "commands/export_steps.h"
#include "widgets/layout.h"
#include "window/main_window.h"
#include "audio/player.h"
#include "project/project.h"
#include "dialogs/silence_review.h"
#include "widgets/stamp.h"
#include "widgets/timeline.h"
#include "audio/treatment.h"
#include "support/u8.h"

#include <QDoubleSpinBox>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStatusBar>
#include <QTest>

using namespace vesk;
using vesk::test::u8;

namespace {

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

} // namespace

class SilenceReviewTest : public QObject, public test::WindowFixture {
    Q_OBJECT

    Project& project() { return *window->project(); }
    std::string track() { return project().doc().track(0).id(); }
    bool idle() {
        return QTest::qWaitFor([this] { return !window->view().busy(); }, 120000);
    }
    // The regions the window's analysis finds, with the review's first numbers or others.
    std::vector<SilenceReview::Region> found(double minimum = SilenceReview::DEFAULT_MINIMUM) {
        const std::atomic<bool> cancel{false};
        return find_silences(project().path(), project().state(), 0, project().duration(), track(),
                             SilenceReview::DEFAULT_THRESHOLD, minimum, cancel, {});
    }
    // Opens the review through the window's command (no question before it); `review` answers it.
    void run_review(const std::function<void(SilenceReview&)>& review) {
        test::ModalDriver dialogs;
        bool seen = false;
        dialogs.then([&](QWidget* modal) {
            auto* dialog = qobject_cast<SilenceReview*>(modal);
            QVERIFY(dialog);
            seen = true;
            review(*dialog);
        });
        window->run(Command::Silences);
        QVERIFY(idle());
        QTRY_COMPARE(dialogs.seen(), 1);
        QVERIFY(seen);
    }
    static std::int64_t sum(const std::vector<SilenceReview::Region>& ranges) {
        std::int64_t frames = 0;
        for (const auto& [a, b] : ranges)
            frames += b - a;
        return frames;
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
        QTest::newRow("rounds up to a minute") << 59.5 << u8("1 min 00 s");
        QTest::newRow("two-digit seconds") << 65.0 << u8("1 min 05 s");
        QTest::newRow("past an hour in hours and minutes") << 3725.2 << u8("1 h 02 min");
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
        std::int64_t total = 0;
        for (const auto& [a, b] : regions)
            total += b - a;
        const QString all = pause_length(double(total) / S);

        run_review([&](SilenceReview& review) {
            // Shortening is chosen at first; the tally below counts the pauses taken out whole.
            QVERIFY(review.keep_choice()->isChecked());
            review.remove_choice()->setChecked(true);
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
                const QString length =
                    QStringList{u8("0,6 s"), u8("0,7 s"), u8("0,8 s"), u8("0,9 s")}[row % 4];
                QCOMPARE(entry.data().toString(), times + u8(" • ") + length);
                QCOMPARE(entry.data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
            }
            QVERIFY(list.setData(list.index(0), Qt::Checked, Qt::CheckStateRole));
            QCOMPARE(review.marked_line()->text(), u8("1 marcada • 1 s a menos"));
            QVERIFY(list.setData(list.index(1), Qt::Checked, Qt::CheckStateRole));
            QVERIFY(
                list.setData(list.index(1), Qt::Checked, Qt::CheckStateRole)); // no double count
            QCOMPARE(review.marked_line()->text(), u8("2 marcadas • 1 s a menos"));

            review.mark_all_button()->click();
            QCOMPARE(review.marked_line()->text(), u8("300 marcadas • %1 a menos").arg(all));
            QCOMPARE(list.index(150).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
            QVERIFY(list.setData(list.index(0), Qt::Unchecked, Qt::CheckStateRole));
            QCOMPARE(
                review.marked_line()->text(),
                u8("299 marcadas • %1 a menos")
                    .arg(pause_length(double(total - (regions[0].second - regions[0].first)) / S)));
            review.unmark_all_button()->click();
            QCOMPARE(review.marked_line()->text(), u8("0 marcadas • 0 s a menos"));
            QCOMPARE(review.ticked().size(), std::size_t(0));
            QVERIFY(!review.apply_button()->isEnabled()); // nothing would change

            // Shortened to 0,5 s, each pause gives only what it has beyond that.
            review.keep_choice()->setChecked(true);
            QCOMPARE(review.keep_box()->text(), u8("0,5"));
            QCOMPARE(review.kept(), 0.5);
            review.mark_all_button()->click();
            std::int64_t beyond = 0;
            for (const auto& [a, b] : regions)
                beyond += (b - a) - S / 2;
            QCOMPARE(sum(review.cuts()), beyond);
            QCOMPARE(review.marked_line()->text(),
                     u8("300 marcadas • %1 a menos").arg(pause_length(double(beyond) / S)));
            // A length none of them exceeds changes nothing.
            review.keep_box()->setValue(1.0);
            QVERIFY(review.cuts().empty());
            QVERIFY(!review.apply_button()->isEnabled());
            QCOMPARE(review.marked_line()->text(), u8("300 marcadas • 0 s a menos"));
            review.reject();
        });
    }

    // A click anywhere on a row flips its tick, as a click on its box does; a double-click
    // listens and leaves the tick as it was.
    void a_click_on_the_text_ticks() {
        run_review([&](SilenceReview& review) {
            QListView& list = *review.list();
            const QModelIndex entry = review.entries()->index(3);
            QTRY_VERIFY(review.isVisible());
            const auto in_view = [&] {
                list.scrollTo(entry);
                return list.indexAt(list.visualRect(entry).center()) == entry;
            };
            QTRY_VERIFY(in_view());
            const QRect row = list.visualRect(entry);
            const auto tick = [&] { return entry.data(Qt::CheckStateRole).toInt(); };
            const QPoint text(row.left() + row.width() / 2, row.center().y());
            QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, text);
            QCOMPARE(tick(), int(Qt::Checked));
            QCOMPARE(review.marked_line()->text().left(9), u8("1 marcada"));
            QCOMPARE(list.currentIndex(), entry); // "Ouvir" plays the row clicked
            QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, text);
            QCOMPARE(tick(), int(Qt::Unchecked));
            // The box itself still ticks it, once.
            const QPoint box(row.left() + 10, row.center().y());
            QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, box);
            QCOMPARE(tick(), int(Qt::Checked));
            // The keyboard's space too.
            QTest::keyClick(&list, Qt::Key_Space);
            QCOMPARE(tick(), int(Qt::Unchecked));
            // Another row's click leaves this one alone.
            QTest::mouseClick(list.viewport(), Qt::LeftButton, {},
                              list.visualRect(review.entries()->index(4)).center());
            QCOMPARE(tick(), int(Qt::Unchecked));
            QCOMPARE(review.entries()->ticked_count(), 1);
            review.reject();
        });
    }

    void removal_says_what_it_did_data() {
        QTest::addColumn<bool>("all");
        QTest::addColumn<bool>("shorten"); // to the 0,5 s chosen at first, else whole
        QTest::newRow("every pause") << true << false;
        QTest::newRow("a single pause") << false << false;
        QTest::newRow("every pause shortened") << true << true;
        QTest::newRow("a single pause shortened") << false << true;
    }
    void removal_says_what_it_did() {
        QFETCH(bool, all);
        QFETCH(bool, shorten);
        const auto regions = found();
        QCOMPARE(int(regions.size()), PAUSES);
        const std::int64_t before = project().duration();
        std::int64_t removed = 0;
        for (const auto& [a, b] : all ? regions : std::vector{regions[5]})
            removed += (b - a) - (shorten ? S / 2 : 0);
        Timeline& timeline = *window->widgets().timeline;
        timeline.set_view(30, 20); // the user looked somewhere in the middle

        run_review([&](SilenceReview& review) {
            if (!shorten)
                review.remove_choice()->setChecked(true);
            QCOMPARE(review.apply_button()->text(),
                     shorten ? u8("Encurtar pausas marcadas") : u8("Remover trechos marcados"));
            if (all)
                review.mark_all_button()->click();
            else
                QVERIFY(review.entries()->setData(review.entries()->index(5), Qt::Checked,
                                                  Qt::CheckStateRole));
            QVERIFY(review.apply_button()->isEnabled());
            review.apply_button()->click();
        });
        QCOMPARE(project().undo_stack().back().label,
                 shorten ? u8("Encurtar pausas revisadas") : u8("Remover silêncios revisados"));
        QCOMPARE(project().duration(), before - removed);
        const QString length = pause_length(double(removed) / S);
        const QString said = all ? (shorten ? u8("300 pausas encurtadas • %1 a menos")
                                            : u8("300 pausas removidas • %1 a menos"))
                                       .arg(length)
                                 : (shorten ? u8("1 pausa encurtada • %1 a menos")
                                            : u8("1 pausa removida • %1 a menos"))
                                       .arg(length);
        QCOMPARE(window->statusBar()->currentMessage(), said);
        // The whole shortened project is in view, its new end near the right edge.
        QCOMPARE(timeline.origin(), 0.0);
        QVERIFY(timeline.span() >= double(project().duration()) / S);
        QVERIFY(timeline.span() < double(before) / S || !all);
        QVERIFY(timeline.span() < double(project().duration()) / S * 1.1);
        if (!shorten || !all)
            return;
        // Searched again as the review searches, every pause now measures what was kept.
        const auto left = found(0.2);
        QCOMPARE(int(left.size()), PAUSES);
        for (const auto& [a, b] : left)
            QCOMPARE(b - a, S / 2);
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
        const std::int64_t first = std::max<std::int64_t>(0, a - S);
        const std::int64_t end = std::min(project().duration(), b + S);
        if (row == 0)
            QCOMPARE(first, std::int64_t(0));
        if (row == PAUSES - 1)
            QCOMPARE(end, project().duration());
        const Json before = project().state();

        run_review([&](SilenceReview& review) {
            QListView& list = *review.list();
            const QModelIndex entry = review.entries()->index(row);
            if (button) {
                list.setCurrentIndex(entry);
                QVERIFY(review.listen_button()->isEnabled());
                review.listen_button()->click();
            } else {
                // The list lays its rows out in batches after it shows.
                const auto in_view = [&] {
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
            QCOMPARE(player->loop_start(), first);
            QCOMPARE(player->end(), end);
            QCOMPARE(entry.data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
            QCOMPARE(review.listen_button()->text(), u8("Parar"));
            review.reject();
        });
        QVERIFY(!window->transport().player()); // closing the review stopped it
        QVERIFY(project().state() == before);
    }

    // While a pause plays, "Ouvir" reads "Parar" and stops it; a pause that plays to its end
    // gives "Ouvir" back by itself.
    void listening_shows_it_plays_and_stops() {
        run_review([&](SilenceReview& review) {
            QPushButton& button = *review.listen_button();
            QCOMPARE(button.text(), u8("Ouvir"));
            review.list()->setCurrentIndex(review.entries()->index(7));
            QVERIFY(button.isEnabled());
            // The device holds the first write, so the pause plays until released.
            layer->set_write_limit(0);
            const std::size_t opened = layer->streams().size();
            button.click();
            QVERIFY(window->transport().player());
            QCOMPARE(button.text(), u8("Parar"));
            QTRY_COMPARE(layer->streams().size(), opened + 1); // opened on the player's thread
            QTest::qWait(500);                                 // the review's watch ran
            QCOMPARE(button.text(), u8("Parar"));
            release_on_stop([&] { button.click(); });
            QVERIFY(!window->transport().player());
            QCOMPARE(button.text(), u8("Ouvir"));
            QVERIFY(review.isVisible());

            layer->set_write_limit(-1);
            button.click();
            QCOMPARE(button.text(), u8("Parar"));
            QTRY_VERIFY_WITH_TIMEOUT(!window->transport().player(), 20000);
            QTRY_COMPARE(button.text(), u8("Ouvir"));
            review.reject();
        });
    }

    // Changing a number of the search searches the track again, in the review: a longer minimum
    // keeps only the longer pauses, and the list, its totals and its ticks follow.
    void numbers_search_again() {
        const auto longer = found(1.0);
        QCOMPARE(int(longer.size()), PAUSES / 2); // the pauses of 1.0 and 1.1 s
        const Json before = project().state();
        run_review([&](SilenceReview& review) {
            QCOMPARE(review.threshold_box()->text(), u8("−40,0")); // the minus of the texts
            QCOMPARE(review.minimum_box()->text(), u8("0,60"));
            review.mark_all_button()->click();
            review.minimum_box()->setValue(1.0);
            QVERIFY(!review.searching()); // after a short pause: stepping runs one search
            QTRY_VERIFY_WITH_TIMEOUT(review.entries()->rowCount() == PAUSES / 2, 30000);
            QVERIFY(!review.searching());
            QCOMPARE(review.entries()->regions(), longer);
            QCOMPARE(review.found_line()->text(), u8("150 pausas encontradas • %1 no total")
                                                      .arg(pause_length(double(sum(longer)) / S)));
            QCOMPARE(review.marked_line()->text(), u8("0 marcadas • 0 s a menos"));
            QCOMPARE(review.minimum(), 1.0);

            // Nothing as quiet as this: said in the review, which stays for other numbers.
            review.minimum_box()->setValue(5.0);
            review.search_now();
            QTRY_VERIFY_WITH_TIMEOUT(review.entries()->rowCount() == 0, 30000);
            QCOMPARE(review.found_line()->text(),
                     u8("Nenhum silêncio encontrado com esses parâmetros."));
            QVERIFY(!review.apply_button()->isEnabled());
            QVERIFY(review.isVisible());

            // A search cancelled on its progress dialog leaves the list and puts its numbers back.
            review.minimum_box()->setValue(0.6);
            review.search_now();
            QVERIFY(window->jobs().running());
            window->jobs().cancel();
            QTRY_VERIFY_WITH_TIMEOUT(!review.searching(), 30000);
            QCOMPARE(review.entries()->rowCount(), 0);
            QCOMPARE(review.minimum(), 5.0);
            review.reject();
        });
        QVERIFY(project().state() == before);
    }

    // Shown as the window shows it: the lines and buttons whole on the screen it opens on. With
    // VESK_SCREENSHOT_DIR set, the review is also saved there to be looked at.
    void review_shows_whole() {
        run_review([&](SilenceReview& review) {
            QTRY_VERIFY(review.isVisible());
            review.list()->setCurrentIndex(review.entries()->index(2));
            QVERIFY(review.entries()->setData(review.entries()->index(1), Qt::Checked,
                                              Qt::CheckStateRole));
            for (QWidget* part : std::initializer_list<QWidget*>{
                     review.found_line(), review.marked_line(), review.mark_all_button(),
                     review.unmark_all_button(), review.listen_button(), review.threshold_box(),
                     review.minimum_box(), review.keep_choice(), review.keep_box(),
                     review.remove_choice(), review.apply_button()}) {
                QVERIFY(part->isVisible());
                QVERIFY2(part->width() >= part->sizeHint().width(),
                         qPrintable(part->accessibleName() + part->property("text").toString()));
                QVERIFY(
                    review.rect().contains(QRect(part->mapTo(&review, QPoint()), part->size())));
            }
            const QString folder = qEnvironmentVariable("VESK_SCREENSHOT_DIR");
            if (!folder.isEmpty()) {
                QTest::qWait(200);
                const QSize screen = review.screen()->availableSize();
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
