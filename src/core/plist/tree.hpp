#pragma once
// libplist trees (plist_t) walked without recursion, whatever the text that built them said.
// libplist's own walks, plist_free among them, recurse once per level: `parse` measures what
// libplist built against its depth bound before converting it, and frees a tree too deep for
// plist_free this way.
#include <cstddef>

namespace qm::plist::tree {

// Whether a container lies more than `max_depth` containers deep (the root is depth 1).
bool deeper_than(void* root, std::size_t max_depth);
// Frees the tree, however deep.
void destroy(void* root);

}  // namespace qm::plist::tree
