#pragma once
// The accessibility side of the window archiver: which accessibility window is the
// enumerated one, the page's address, its full text, and titles without emoji.
//
// Nothing here fails: a failed or ill-typed read counts as an absent attribute. Trees
// are walked with explicit stacks, so a page of any depth or size cannot overflow the
// native stack.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/accessibility.h"
#include "platform/titles.h"

namespace lumaret {

// The two archiver flavours: Chrome, and Safari (which also serves Firefox). They differ
// in the web area's title attribute and in their log category.
enum class ArchiverVariant { chrome, safari };

std::string_view webAreaTitleAttribute(ArchiverVariant variant);
std::string_view archiverLogCategory(ArchiverVariant variant);

// The title rules shared with the backends (platform/titles.h).
using platform::normalizeTitle;
using platform::sameTitle;
using platform::textEquals;

// Reads every attribute of `element` once and throws the values away.
void touchAttributes(const platform::AXUIElement& element);

// The first window, in list order, whose "AXFrame" equals `expectedFrame` exactly and
// whose web-area title (normalised) is empty or the same title as `expectedTitle`.
// When `webArea` is given, it receives the returned window's findWebArea pair, so that the
// caller need not walk to it again.
std::optional<platform::AXUIElement> matchAXWindow(ArchiverVariant variant,
                                                   const std::vector<platform::AXUIElement>& windows,
                                                   std::string_view expectedTitle,
                                                   const platform::CGRect& expectedFrame,
                                                   std::pair<std::string, std::string>* webArea = nullptr);

// The first web area, depth-first in pre-order, with a title text and an address:
// (title, absolute address). Two empty texts when there is none.
std::pair<std::string, std::string> findWebArea(ArchiverVariant variant,
                                                const platform::AXUIElement& element);

// The values of all static-text elements below and including `element`, in document
// order, each preceded by a space, with one more space per element visited. Nothing below
// a password field (a text field of subrole "AXSecureTextField") is read.
std::string collectStaticText(const platform::AXUIElement& element);

}  // namespace lumaret
