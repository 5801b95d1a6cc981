#pragma once
// The textbook recursive AVL insertion and extraction over `basic_avl_node`, which recompute
// every height on the way back up to the root. The tree itself inserts and extracts bottom-up
// through parent links and stops retracing as soon as a subtree keeps its height; above such
// a subtree the recursive algorithms rotate nothing either, so both must give the very same
// shape. Tests hold the tree to that, operation by operation.

#include <utility>

#include "brivantile/basic_avl_tree.hpp"

namespace tolvenmark::brivantile::testing {

// A tree of heap nodes built only by the recursive algorithms (one `new` per element).
template <typename node_type_>
class avl_reference_tree {
  public:
    using node_t = node_type_;
    using value_type = typename node_t::value_type;
    using comparator_type = typename node_t::comparator_type;

    explicit avl_reference_tree(comparator_type comparator = {}) : comparator_(std::move(comparator)) {}
    avl_reference_tree(avl_reference_tree const&) = delete;
    avl_reference_tree& operator=(avl_reference_tree const&) = delete;
    ~avl_reference_tree() {
        node_t::for_each_bottom_up(root_, [](node_t* n) { delete n; });
    }

    node_t const* root() const noexcept { return root_; }

    void insert(value_type element) {
        auto* node = new node_t(std::move(element));
        placed_t result = find_or_make(root_, node->element, node);
        root_ = result.root;
        if (root_) root_->parent = nullptr;
        if (result.match != node) delete node;
    }

    template <typename K>
    void erase(K const& x) {
        extracted_t result = extract(root_, x);
        root_ = result.root;
        if (root_) root_->parent = nullptr;
        delete result.extracted;
    }

  private:
    struct placed_t {
        node_t* root = nullptr;   // the subtree's root after the operation
        node_t* match = nullptr;  // node holding the equal or the new element
        bool made = false;        // the offered node was linked in
    };
    struct extracted_t {
        node_t* root = nullptr;       // the subtree's root after the operation
        node_t* extracted = nullptr;  // the detached node, null when nothing matched
    };

    // Links `new_node` (holding `value`) where `value` belongs, or reports the equal node.
    template <typename K>
    placed_t find_or_make(node_t* n, K const& value, node_t* new_node) const noexcept {
        if (!n) {
            new_node->left = new_node->right = nullptr;
            new_node->height = 1;
            return {new_node, new_node, true};
        }
        placed_t below;
        if (node_t::less(comparator_, value, n->element)) {
            below = find_or_make(n->left, value, new_node);
            n->left = below.root;
        } else if (node_t::less(comparator_, n->element, value)) {
            below = find_or_make(n->right, value, new_node);
            n->right = below.root;
        } else {
            return {n, n, false};
        }
        if (below.root) below.root->parent = n;
        if (below.made) n = node_t::rebalance_on_insert(n, below.match->element, comparator_);
        return {n, below.match, below.made};
    }

    // Detaches the subtree root n. With two children its in-order successor node moves into
    // the vacated place.
    extracted_t extract_root(node_t* n) const noexcept {
        node_t* replacement;
        if (!n->left || !n->right) {
            replacement = n->left ? n->left : n->right;
            if (replacement) replacement->parent = n->parent;
        } else {
            node_t* s = node_t::find_min(n->right);
            extracted_t right = extract(n->right, s->element);
            s->left = n->left;
            s->left->parent = s;
            s->right = right.root;
            if (s->right) s->right->parent = s;
            s->parent = n->parent;
            node_t::recompute_height(s);
            replacement = node_t::rebalance_after_extract(s);
        }
        n->left = n->right = n->parent = nullptr;
        n->height = 1;
        return {replacement, n};
    }

    // Finds and detaches the node equal to x; touches nothing when none matches.
    template <typename K>
    extracted_t extract(node_t* n, K const& x) const noexcept {
        if (!n) return {nullptr, nullptr};
        extracted_t below;
        if (node_t::less(comparator_, x, n->element)) {
            below = extract(n->left, x);
            n->left = below.root;
        } else if (node_t::less(comparator_, n->element, x)) {
            below = extract(n->right, x);
            n->right = below.root;
        } else {
            return extract_root(n);
        }
        if (below.root) below.root->parent = n;
        if (below.extracted) n = node_t::rebalance_after_extract(n);
        return {n, below.extracted};
    }

    node_t* root_ = nullptr;
    comparator_type comparator_;
};

} // namespace tolvenmark::brivantile::testing
