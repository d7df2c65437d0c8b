#include "core/sotto-utils/string-utils.h"

#include <stdexcept>

std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement) {
  if (pattern.empty()) return std::string(text);
  std::string result;
  result.reserve(text.size());
  size_t position = 0;
  while (true) {
    const size_t found = text.find(pattern, position);
    if (found == std::string_view::npos) break;
    result.append(text.substr(position, found - position));
    result.append(replacement);
    position = found + pattern.size();
  }
  result.append(text.substr(position));
  return result;
}

std::string trim(std::string_view text, std::string_view chars) {
  const size_t first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return std::string();
  const size_t last = text.find_last_not_of(chars);
  return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> split(std::string_view text, std::string_view delimiter) {
  std::vector<std::string> pieces;
  if (delimiter.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  size_t position = 0;
  while (true) {
    const size_t found = text.find(delimiter, position);
    if (found == std::string_view::npos) break;
    pieces.emplace_back(text.substr(position, found - position));
    position = found + delimiter.size();
  }
  pieces.emplace_back(text.substr(position));
  return pieces;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string to_lowercase(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

std::map<std::string, size_t> name_to_index(const char* const* names, size_t count) {
  std::map<std::string, size_t> result;
  for (size_t i = 0; i < count; ++i) {
    if (names[i] != nullptr) result[names[i]] = i;
  }
  return result;
}

std::map<std::string, size_t> name_to_index(const std::vector<const char*>& names) {
  return name_to_index(names.data(), names.size());
}

std::map<std::string, size_t> name_to_index(const std::vector<std::string>& names) {
  std::map<std::string, size_t> result;
  for (size_t i = 0; i < names.size(); ++i) result[names[i]] = i;
  return result;
}

std::string append_path_component(std::string_view base, std::string_view component) {
  // The root folder keeps its "/": "/" joined with "a" is "/a", not "a".
  if (base == "/") {
    if (!component.empty() && component.front() == '/') component.remove_prefix(1);
    return "/" + std::string(component);
  }
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (!component.empty() && component.front() == '/') component.remove_prefix(1);
  if (component.empty()) return std::string(base);
  if (base.empty()) return std::string(component);
  std::string result;
  result.reserve(base.size() + 1 + component.size());
  result.append(base);
  result.push_back('/');
  result.append(component);
  return result;
}

bool bool_from_string(const std::string& text) {
  const std::string lowered = to_lowercase(text);
  if (lowered == "1" || lowered == "true") return true;
  if (lowered == "0" || lowered == "false") return false;
  throw std::runtime_error("Invalid boolean string: '" + text + "'");
}

float float_from_string(const std::string& text) {
  try {
    return std::stof(text);
  } catch (const std::exception& e) {
    throw std::runtime_error("Invalid float string: '" + text + "': " + e.what());
  }
}

int32_t int32_from_string(const std::string& text) {
  try {
    static_assert(sizeof(int) == sizeof(int32_t), "int must be 32-bit");
    return static_cast<int32_t>(std::stoi(text, nullptr, 10));
  } catch (const std::exception& e) {
    throw std::runtime_error("Invalid int32_t string: '" + text + "': " + e.what());
  }
}

size_t size_t_from_string(const std::string& text) {
  try {
    return static_cast<size_t>(std::stoul(text, nullptr, 10));
  } catch (const std::exception& e) {
    throw std::runtime_error("Invalid size_t string: '" + text + "': " + e.what());
  }
}
