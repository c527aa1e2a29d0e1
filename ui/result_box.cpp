/*
 * Translates a job's outcome into a box kind, a title and a text, and lets the kind pick which of
 * the two Dialogs calls shows it.
 */
#include "result_box.h"

#include "texts.h"

namespace ui {

Box result_box(JobKind kind, const core::JobOutcome& outcome) {
    switch (outcome.status) {
        case core::JobStatus::Succeeded:
            return {BoxKind::Information, text::success_title,
                    kind == JobKind::Encryption ? text::encrypted_successfully
                                                : text::decrypted_successfully};
        case core::JobStatus::WrongPassword:
            return {BoxKind::Error, text::error_title, text::wrong_password};
        // Leaves the switch for the return below, which shows the job's own failure text and also
        // catches a status outside the listed cases.
        case core::JobStatus::Failed:
            break;
    }
    return {BoxKind::Error, text::error_title, QString::fromStdString(outcome.failure_text)};
}

void show_box(Dialogs& dialogs, QWidget* parent, const Box& box) {
    if (box.kind == BoxKind::Information) {
        dialogs.show_info(parent, box.title, box.text);
    } else {
        dialogs.show_error(parent, box.title, box.text);
    }
}

}  // namespace ui
