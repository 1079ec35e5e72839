#pragma once
// The caption table: which language-pack text (section, id) each of the main
// window's components shows, keyed by the component's object name. The text
// a component has when no pack gives one is its default.
#include <span>

struct LanguageCaption {
  const char* component;
  const char* section;
  const char* id;
};

std::span<const LanguageCaption> LanguageCaptions();
