#include "core/plist/tree.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace qm::plist::tree {
namespace {

// The containers of a libplist tree in pre-order, without recursion; the path from the root
// to the last one given is kept.
class ContainerWalk {
public:
    explicit ContainerWalk(plist_t root) { descend(root); }

    // The next container below the root, or nullptr when there is none.
    plist_t next() {
        while (!path_.empty()) {
            Level& level = path_.back();
            plist_t child = nullptr;
            if (plist_get_node_type(level.node) == PLIST_DICT) {
                plist_dict_next_item(level.node, level.iter.get(), nullptr, &child);
            } else {
                plist_array_next_item(level.node, level.iter.get(), &child);
            }
            if (!child) {
                path_.pop_back();
            } else if (is_container(child)) {
                descend(child);
                return child;
            }
        }
        return nullptr;
    }
    // The root counts as depth 1.
    std::size_t depth() const { return path_.size(); }
    // Marks the container at `depth` on the path; true the first time.
    bool mark(std::size_t depth) { return !std::exchange(path_[depth - 1].marked, true); }
    plist_t at(std::size_t depth) const { return path_[depth - 1].node; }

private:
    struct Level {
        plist_t node;
        std::unique_ptr<void, void (*)(void*)> iter;
        bool marked = false;
    };

    static bool is_container(plist_t node) {
        const plist_type type = plist_get_node_type(node);
        return type == PLIST_ARRAY || type == PLIST_DICT;
    }
    void descend(plist_t node) {
        void* iter = nullptr;
        if (plist_get_node_type(node) == PLIST_DICT) plist_dict_new_iter(node, &iter);
        else if (plist_get_node_type(node) == PLIST_ARRAY) plist_array_new_iter(node, &iter);
        else return;  // a root that holds nothing
        path_.push_back({node, {iter, std::free}, false});
    }

    std::vector<Level> path_;
};

// Takes a subtree out of the tree and frees it. Removal from a dictionary goes by key, which is
// sound here: only a binary list can repeat a key, and libplist's binary reader, recursive
// itself, never builds a tree deep enough to come this way.
void cut_off(plist_t node) {
    plist_t parent = plist_get_parent(node);
    if (plist_get_node_type(parent) == PLIST_ARRAY) {
        plist_array_item_remove(node);
        return;
    }
    char* key = nullptr;
    plist_dict_get_item_key(node, &key);
    std::unique_ptr<char, void (*)(void*)> hold(key, std::free);
    plist_dict_remove_item(parent, key);
}

}  // namespace

bool deeper_than(void* root, std::size_t max_depth) {
    ContainerWalk walk(root);
    while (walk.next())
        if (walk.depth() > max_depth) return true;
    return false;
}

// plist_free recurses once per level. Subtrees are cut off from the bottom up instead, each at
// most two cut lengths deep: a container is cut when the walk meets a container one cut length
// below it, and cuts are made in the reverse of the order they were found, the deepest first.
void destroy(void* root) {
    constexpr std::size_t kCut = 128;
    ContainerWalk walk(root);
    std::vector<plist_t> cuts;
    while (walk.next()) {
        const std::size_t depth = walk.depth();
        if (depth > kCut + 1 && (depth - 1) % kCut == 0 && walk.mark(depth - kCut))
            cuts.push_back(walk.at(depth - kCut));
    }
    for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) cut_off(*it);
    plist_free(root);
}

}  // namespace qm::plist::tree
