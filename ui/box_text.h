#pragma once

#include <QString>

namespace ui {

// A message box wraps its text only where a line may break, at spaces: a long path would run
// past the box's right edge and be cut off. These let it break after each folder separator,
// '/' and '\' alike (a path from another platform may hold either), with a zero-width space.
QString breakable_at_separators(const QString& text);

// The text as it was, for the clipboard: a pasted path must not hold invisible characters.
QString without_added_breaks(const QString& text);

}  // namespace ui
