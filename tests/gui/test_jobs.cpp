// Background jobs in the window: one at a time behind an application-modal progress dialog,
// progress in order, a cancelled job ending silently, a failure (even without text) shown and its
// completion skipped, a completion's own error shown as itself, and the window busy meanwhile:
// commands disabled, closing refused, Stop cancelling.
#include "window_fixture.h"

#include "project/errors.h"
#include "window/main_window.h"
#include "project/project.h"
#include "widgets/timeline.h"
#include "support/u8.h"

#include <QAction>
#include <QCloseEvent>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>

#include <any>
#include <atomic>
#include <memory>
#include <thread>

using namespace vesk;
using vesk::test::u8;

namespace {

// An operation that runs until it is released or cancelled, reporting `steps` on the way.
struct Gate {
    // Atomic because the test sets it on the GUI thread while the operation reads it from the
    // worker.
    std::atomic<bool> open{false};
    // The returned operation keeps a pointer to this Gate, so the Gate must outlive the job: the
    // tests wait for the job to end before they return. `steps` is copied into the operation and
    // needs no such care.
    JobOperation operation(std::vector<int> steps = {}) {
        return [this, steps](const std::atomic<bool>& cancel, const Progress& progress) {
            for (int step : steps)
                progress(step);
            // All steps are reported before this wait, so a cancel is noticed only here, within
            // about 2 ms. If the gate is already open, the operation returns its result even when
            // a cancel was also requested.
            while (!open.load()) {
                if (cancel.load())
                    throw Cancelled();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return std::any(42);
        };
    }
};

// Result and CompletionFails run the same operation, which returns 7, and differ only in what the
// completion then does. The other four throw from inside the operation.
enum class Outcome { Result, Cancelled, Failure, EmptyFailure, Validation, CompletionFails };

} // namespace

// Needed so that addColumn() and QFETCH can carry the enum in a QVariant. It specializes a Qt
// template and so has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Outcome)

class JobsTest : public QObject, public test::WindowFixture {
    Q_OBJECT

    // Runs jobs until the window is idle again.
    bool idle() {
        // qWaitFor() keeps the event loop turning, so signals queued by the worker are delivered
        // meanwhile. After 10 seconds it gives up and returns false, which the callers turn into a
        // failure.
        return QTest::qWaitFor([this] { return !window->view().busy(); }, 10000);
    }

private slots:
    // Qt Test calls init() and cleanup() around each data row, so no row sees a window that
    // another row's job has touched.
    void init() { open(); }
    void cleanup() { close(); }

    void outcomes_data() {
        QTest::addColumn<Outcome>("outcome");
        // Whether the completion was entered and got its value, not whether it succeeded: the
        // "completion fails" row expects true, as the flag is set before the throw.
        QTest::addColumn<bool>("completion");
        QTest::addColumn<QString>("box");     // the main text of the box shown, empty: none
        QTest::addColumn<QString>("details"); // its details
        const QString generic = u8("Não foi possível concluir esta ação.");
        QTest::newRow("result") << Outcome::Result << true << QString() << QString();
        QTest::newRow("cancelled: silent") << Outcome::Cancelled << false << QString() << QString();
        QTest::newRow("failure") << Outcome::Failure << false << generic << u8("disco cheio");
        QTest::newRow("failure without text")
            << Outcome::EmptyFailure << false << generic << QString();
        // A validation raised inside a job reaches the user as the details of the generic box.
        QTest::newRow("validation inside the job")
            << Outcome::Validation << false << generic << u8("Nome inválido.");
        // A completion's own error is shown as itself.
        QTest::newRow("completion fails")
            << Outcome::CompletionFails << true << u8("Faixa ocupada.") << QString();
    }

    void outcomes() {
        QFETCH(Outcome, outcome);
        QFETCH(bool, completion);
        QFETCH(QString, box);
        QFETCH(QString, details);
        bool completed = false;
        const test::ScriptedPrompts& boxes = script();
        window->jobs().job(
            u8("Trabalhando…"),
            [outcome](const std::atomic<bool>&, const Progress&) -> std::any {
                switch (outcome) {
                case Outcome::Cancelled:
                    throw Cancelled();
                case Outcome::Failure:
                    throw OsError(u8("disco cheio"));
                case Outcome::EmptyFailure:
                    throw Error(std::string());
                case Outcome::Validation:
                    throw ValidationError(u8("Nome inválido."));
                // Both Result and CompletionFails come here, so the job itself succeeds in either
                // case.
                default:
                    return std::any(7);
                }
            },
            [&completed, outcome](const std::any& result) {
                // A failing QCOMPARE returns only from this lambda, not from the test. `completed`
                // then stays false, and the comparison with `completion` further down fails as
                // well.
                QCOMPARE(std::any_cast<int>(result), 7);
                completed = true;
                if (outcome == Outcome::CompletionFails)
                    throw ValidationError(u8("Faixa ocupada."));
            });
        // Checked before the event loop runs again: job() has to make the window busy before it
        // returns.
        QVERIFY(window->view().busy());
        QVERIFY(idle());
        // The box may appear after the window has stopped being busy, so its arrival is polled for
        // and not taken for granted once idle() returns.
        QTRY_COMPARE(int(boxes.asked.size()), box.isEmpty() ? 0 : 1);
        QCOMPARE(completed, completion);
        // With no box recorded, an empty Asked stands in, so the silent rows can compare against
        // empty strings without indexing an empty list.
        const test::Asked seen = boxes.asked.empty() ? test::Asked{} : boxes.asked[0];
        QCOMPARE(seen.text, box);
        QCOMPARE(seen.details, details);
        // Failures must leave this flag false, which keeps a cancelled job distinguishable from
        // one that went wrong.
        QCOMPARE(window->jobs().job_cancelled(), outcome == Outcome::Cancelled);
        QTRY_VERIFY(!window->jobs().progress()); // the dialog is closed and gone
    }

    // The dialog's own title names the job, and after a few seconds of work it says about how
    // long is left.
    void time_left_data() {
        // The expected time left is elapsed * (100 - percent) / percent. At 10 s and 40 % that is
        // 10 * 60 / 40 = 15 s; at 30 s and 20 % it is 30 * 80 / 20 = 120 s, shown as 2 min.
        QTest::addColumn<double>("elapsed");
        QTest::addColumn<int>("percent");
        QTest::addColumn<QString>("label");
        const QString title = u8("Importando áudio…");
        // The formula would give 2 s here, but after only 2 s of work the label must still be the
        // bare title.
        QTest::newRow("too soon to say") << 2.0 << 50 << title;
        QTest::newRow("seconds under a minute")
            << 10.0 << 40 << title + u8("\nCerca de 15 s restantes");
        QTest::newRow("whole minutes") << 30.0 << 20 << title + u8("\nCerca de 2 min restantes");
        // With 0 % done there is nothing to divide by, so however long the job has run the label
        // stays the bare title.
        QTest::newRow("nothing done yet") << 30.0 << 0 << title;
        // 10 * 9 / 91 is about 0.99, which is shown as 1 and takes the singular "restante".
        QTest::newRow("one second") << 10.0 << 91 << title + u8("\nCerca de 1 s restante");
        // Exactly 60 s left is the boundary: it is shown as one minute and not as 60 s.
        QTest::newRow("one minute") << 60.0 << 50 << title + u8("\nCerca de 1 min restante");
    }
    void time_left() {
        QFETCH(double, elapsed);
        QFETCH(int, percent);
        QFETCH(QString, label);
        double now = 1000;
        // The clock reads `now` by reference, so adding to `now` later makes time pass without
        // waiting. It is installed before the job starts so that the start time comes from the
        // same clock.
        window->jobs().set_clock([&now] { return now; });
        Gate gate;
        window->jobs().job(u8("Importando áudio…"), gate.operation(), [](const std::any&) {});
        QProgressDialog* dialog = window->jobs().progress();
        QCOMPARE(dialog->windowTitle(), u8("Importando áudio…"));
        now += elapsed;
        // The gate has no steps of its own, so this signal, emitted by the test in the worker's
        // name, is the only progress the dialog receives.
        emit window->jobs().worker()->progress(percent);
        // Only the value is waited for. The label is then compared at once, so it has to be up to
        // date by the time the value is seen.
        QTRY_COMPARE(dialog->value(), percent);
        QCOMPARE(dialog->labelText(), label);
        // The operation refers to `gate` and the clock to `now`, both locals, so the job is let go
        // and waited for before they go out of scope.
        gate.open = true;
        QTRY_VERIFY(!window->jobs().running());
    }

    // A typed job hands its completion the value its work returned, and one without a result
    // calls its completion with nothing; a failure reaches the window as with any job.
    void typed_jobs() {
        // The optional tells a completion that was never called from one called with an empty
        // string.
        std::optional<QString> seen;
        window->jobs().run(
            u8("Contando…"), [](const std::atomic<bool>&, const Progress&) { return u8("42"); },
            [&seen](const QString& value) { seen = value; });
        QTRY_VERIFY(!window->jobs().running());
        QCOMPARE(seen, std::optional(u8("42")));

        bool done = false;
        // The work returns void, so its completion takes no parameter at all.
        window->jobs().run(
            u8("Nada…"), [](const std::atomic<bool>&, const Progress&) {},
            [&done] { done = true; });
        QTRY_VERIFY(!window->jobs().running());
        QVERIFY(done);

        // A failure brings up a message box, so the driver is in place before the failing job
        // starts.
        test::ModalDriver boxes;
        done = false;
        window->jobs().run(
            u8("Falhando…"),
            [](const std::atomic<bool>&, const Progress&) -> int {
                // The lambda's return type has to be written out: a body that only throws would be
                // deduced as void, and the completion below takes an int.
                throw ValidationError(u8("Não deu."));
            },
            [&done](int) { done = true; });
        QTRY_VERIFY(!window->jobs().running());
        QVERIFY(!done);
        // job_error() holds the text of the thrown error itself, while the generic sentence
        // belongs to the box.
        QCOMPARE(window->jobs().job_error(), std::optional(u8("Não deu.")));
    }

    void progress_dialog_and_order() {
        Gate gate;
        std::vector<int> seen;
        // The repeated 35 is allowed by the check at the end, as std::is_sorted() accepts equal
        // neighbours. The gate then holds the job at 90 until the dialog has been examined.
        window->jobs().job(u8("Exportando…"), gate.operation({0, 10, 35, 35, 90}),
                           [](const std::any&) {});
        QProgressDialog* dialog = window->jobs().progress();
        QVERIFY(dialog);
        QCOMPARE(dialog->labelText(), u8("Exportando…"));
        QCOMPARE(dialog->windowModality(), Qt::ApplicationModal);
        QCOMPARE(dialog->minimum(), 0);
        QCOMPARE(dialog->maximum(), 100);
        // Qt would otherwise hold the dialog back for a few seconds, and a short job would run
        // without showing it.
        QCOMPARE(dialog->minimumDuration(), 0);
        // With either left on, QProgressDialog would act on reaching its maximum by itself, while
        // the job may still be finishing.
        QVERIFY(!dialog->autoClose() && !dialog->autoReset());
        QCOMPARE(dialog->findChild<QPushButton*>()->text(), u8("Cancelar"));
        // The window as context object makes the lambda run on the GUI thread, so `seen` needs no
        // lock. The job is already running by now and early steps may have gone by, so the order
        // is checked and not the full list.
        connect(window->jobs().worker(), &Worker::progress, window.get(),
                [&seen](int value) { seen.push_back(value); });
        QTRY_VERIFY(dialog->isVisible());
        QTRY_COMPARE(dialog->value(), 90);
        gate.open = true;
        QVERIFY(idle());
        // The gate's operation returns 42, so a finished job must leave a value here.
        QCOMPARE(window->jobs().job_result().has_value(), true);
        // Values reach the GUI thread in the order the operation reported them.
        QVERIFY(std::is_sorted(seen.begin(), seen.end()));
    }

    void one_job_at_a_time() {
        Gate gate;
        bool second = false;
        window->jobs().job(u8("Primeiro"), gate.operation(), [](const std::any&) {});
        QProgressDialog* first = window->jobs().progress();
        Worker* worker = window->jobs().worker();
        // The second request is dropped: the dialog, the worker and the label must all still be
        // those of the first job.
        window->jobs().job(
            u8("Segundo"),
            [&second](const std::atomic<bool>&, const Progress&) {
                second = true;
                return std::any();
            },
            [](const std::any&) {});
        QCOMPARE(window->jobs().progress(), first);
        QCOMPARE(window->jobs().worker(), worker);
        QCOMPARE(first->labelText(), u8("Primeiro"));
        gate.open = true;
        QVERIFY(idle());
        // Read after the first job has ended, so it also covers a second job that was merely
        // postponed.
        QVERIFY(!second);
    }

    void busy_while_a_job_runs() {
        Gate gate;
        window->jobs().job(u8("Trabalhando…"), gate.operation(), [](const std::any&) {});
        const WindowWidgets& w = window->widgets();
        for (QWidget* widget :
             {static_cast<QWidget*>(w.record_button), static_cast<QWidget*>(w.export_button),
              static_cast<QWidget*>(w.import_button), static_cast<QWidget*>(w.timeline),
              w.edit_panel})
            QVERIFY(!widget->isEnabled());
        // Rows whose `enabled` is not set are passed over; the remaining File and Edit commands
        // must all be off during the job.
        for (const CommandRow& row : command_table())
            if ((row.menu == Menu::File || row.menu == Menu::Edit) && row.enabled)
                QVERIFY(!window->action(row.id)->isEnabled());
        QVERIFY(!window->action(Command::AddMarker)->isEnabled());
        // The progress dialog's "Cancelar" ends it; "Terminar gravação" has no take to end.
        QVERIFY(!w.stop_button->isEnabled());
        QVERIFY(window->action(Command::Stop)->isEnabled());

        // Closing is refused with the message, and nothing is stopped.
        test::SeenBox seen;
        {
            // The driver lives only for the attempt to close. `seen` is declared outside the block
            // so that the noted title and text can still be compared after it.
            test::ModalDriver boxes;
            boxes.then(test::note(seen));
            QVERIFY(!window->close());
            QTRY_COMPARE(boxes.seen(), 1);
        }
        QCOMPARE(seen.title, u8("Operação em andamento"));
        QCOMPARE(seen.text, u8("Cancele ou aguarde a operação antes de fechar."));
        QVERIFY(window->view().busy());

        // Stop asks the job to end; it ends silently once the operation notices.
        bool completed = false;
        // Stop only raises the worker's cancel flag, which is read before the event loop turns
        // again, while the worker still exists. The gate sees the flag at its next poll and throws
        // Cancelled.
        window->run(Command::Stop);
        QVERIFY(window->jobs().worker()->cancel.load());
        QVERIFY(idle());
        QVERIFY(window->jobs().job_cancelled());
        QVERIFY(!completed);
        QVERIFY(w.record_button->isEnabled());
    }

    void cancel_button_cancels() {
        Gate gate;
        bool completed = false;
        window->jobs().job(u8("Trabalhando…"), gate.operation(),
                           [&completed](const std::any&) { completed = true; });
        QProgressDialog* dialog = window->jobs().progress();
        QTRY_VERIFY(dialog->isVisible());
        // The dialog's own button has to lead to the same end as the Stop command: job_cancelled()
        // set and the completion never called.
        dialog->findChild<QPushButton*>()->click();
        QVERIFY(idle());
        QVERIFY(window->jobs().job_cancelled());
        QVERIFY(!completed);
    }

    void completion_may_start_the_next_job() {
        bool second = false;
        window->jobs().job(
            u8("Primeiro"), [](const std::atomic<bool>&, const Progress&) { return std::any(); },
            [this, &second](const std::any&) {
                QVERIFY(!window->view().busy()); // the worker is cleared before the completion
                // Starting a job from a completion works only because the window is no longer busy
                // at this point; otherwise the request would be dropped as in one_job_at_a_time().
                window->jobs().job(
                    u8("Segundo"),
                    [](const std::atomic<bool>&, const Progress&) { return std::any(); },
                    [&second](const std::any&) { second = true; });
            });
        // The window is briefly idle between the two jobs, so waiting for idle() alone could not
        // tell the end of the first from the end of both.
        QTRY_VERIFY(second);
        QVERIFY(idle());
    }

    void not_while_recording() {
        window->transport().start_countdown(100); // busy as a pending take is
        bool ran = false;
        window->jobs().job(
            u8("Trabalhando…"),
            [&ran](const std::atomic<bool>&, const Progress&) {
                ran = true;
                return std::any();
            },
            [](const std::any&) {});
        // No waiting is needed: a refused job leaves neither a worker nor a dialog behind when
        // job() returns.
        QVERIFY(!window->jobs().running());
        QVERIFY(!window->jobs().progress());
        window->transport().cancel_countdown();
        QVERIFY(!ran);
    }
};

VESK_WINDOW_TEST_MAIN(JobsTest)
#include "test_jobs.moc"
