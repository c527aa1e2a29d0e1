#pragma once

#include <QString>

#include "button_code.h"
#include "core/jobs.h"
#include "dialogs.h"

class QWidget;

namespace ui {

enum class BoxKind { Information, Error };

struct Box {
    BoxKind kind = BoxKind::Error;
    QString title;
    QString text;
    bool operator==(const Box&) const = default;
};

// The message box that tells how a job ended.
Box result_box(JobKind kind, const core::JobOutcome& outcome);

void show_box(Dialogs& dialogs, QWidget* parent, const Box& box);

}  // namespace ui
