#pragma once
// Small text helpers the main window's source files share.
#include <QString>
#include <string>

#include "platform/text.h"

namespace window_text {

inline QString Q(const std::string& text) { return QString::fromStdString(text); }
inline std::string S(const QString& text) { return text.toStdString(); }

using platform::LowerAscii;
using platform::SameTextAscii;

using platform::ParseDecimal;
using platform::Trim;

}  // namespace window_text
