/*
 * Converts between std::string and QString as UTF-8, lists the item texts of a combo box, and
 * makes platform text helpers available in window_text.
 */
#pragma once
// Small text helpers the main window's source files share.
#include <QComboBox>
#include <QString>
#include <string>
#include <vector>

#include "platform/text.h"

namespace window_text {

inline QString Q(const std::string& text) { return QString::fromStdString(text); }
inline std::string S(const QString& text) { return text.toStdString(); }

inline std::vector<std::string> ComboItems(const QComboBox* combo) {
  std::vector<std::string> items;
  // An empty combo gives an empty vector, and items keep their combo order.
  items.reserve(static_cast<std::size_t>(combo->count()));
  for (int i = 0; i < combo->count(); ++i) items.push_back(S(combo->itemText(i)));
  return items;
}

using platform::LowerAscii;
using platform::SameTextAscii;

using platform::ParseDecimal;
using platform::Trim;

}  // namespace window_text
