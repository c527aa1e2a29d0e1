#include "box_text.h"

namespace ui {
namespace {

constexpr QChar zero_width_space(0x200B);

bool is_separator(QChar character) {
    return character == QLatin1Char('/') || character == QLatin1Char('\\');
}

}  // namespace

QString breakable_at_separators(const QString& text) {
    QString breakable;
    breakable.reserve(text.size() + text.size() / 8);
    for (const QChar character : text) {
        breakable.append(character);
        if (is_separator(character)) breakable.append(zero_width_space);
    }
    return breakable;
}

QString without_added_breaks(const QString& text) {
    QString plain = text;
    return plain.remove(zero_width_space);
}

}  // namespace ui
