// joinedPath: a folder and a name joined and cleaned lexically.
#include "run/joined_path.h"

#include <vector>

namespace larkpost::run {

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> elements;
  // Leading ".." elements of a relative path have nothing left to cancel.
  size_t kept_dotdots = 0;
  size_t pos = 0;
  // The `<=` lets the text after the last slash, or the whole path when it has no slash, be
  // handled as the final element; pos then passes the end.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view element = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      elements.push_back(element);
    } else if (elements.size() > kept_dotdots) {
      elements.pop_back();
    } else if (!rooted) {
      elements.push_back(element);
      kept_dotdots = elements.size();
    }
  }

  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(elements[i]);
  }
  // Only a relative path can come out empty here, since a rooted path always keeps "/".
  return out.empty() ? "." : out;
}

std::string joinedPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return cleanPath(name);
  std::string joined(folder);
  // An absolute `name` does not replace the folder: "/srv" and "/x" join as "/srv//x" and are
  // cleaned to "/srv/x".
  joined.push_back('/');
  joined.append(name);
  return cleanPath(joined);
}

}  // namespace larkpost::run
