#pragma once
// The ordered core of sorted maps and sets: a height-balanced (AVL) binary search tree of
// nodes with parent links, so an iterator steps to the in-order successor without a stack.
// Each tree makes its nodes from a pool of its own (node_pool.hpp).
//
// `basic_avl_node` carries the node layout and every tree algorithm as static operations on
// subtree roots; `basic_avl_tree` owns the root, the element count, the comparator and the
// node pool. Single-threaded, non-throwing, takes no lock; elements are moved in and
// never copied. A node that cannot be allocated leaves the tree exactly as it was.
//
// Node layout (64-bit, V = the element):
//
//     +------------------+  0
//     | left             |  child with smaller elements, null when absent
//     | right            |  child with greater elements, null when absent
//     | parent           |  null at the root and on detached nodes
//     | height (int64)   |  of the subtree rooted here: empty 0, leaf 1
//     +------------------+  32
//     | element (V)      |
//     +------------------+
//
// The links come first so that a descent reads the child pointer and the start of the key
// from one cache line, whatever the size of the element.
//
// Invariants after every completed insertion or extraction: in-order traversal is strictly
// increasing under the comparator; at every node the two subtree heights differ by at most
// one; height = 1 + the larger child height.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

#include "brivantile/node_pool.hpp"
#include "brivantile/shared.hpp"

namespace tolvenmark::brivantile {

using height_t = std::int64_t;

// What an insertion attempt did with the node it was offered.
enum class node_placement_t : std::uint8_t {
    refused_k = 0,  // nothing was placed (no node to place)
    matched_k = 1,  // an equal element was already there; nothing changed
    made_k = 2,     // the offered node was linked in
};
static_assert(sizeof(node_placement_t) == 1);

template <typename value_type_, typename comparator_type_>
struct basic_avl_node {
    using value_type = value_type_;
    using comparator_type = comparator_type_;
    using node_t = basic_avl_node;

    basic_avl_node* left = nullptr;
    basic_avl_node* right = nullptr;
    basic_avl_node* parent = nullptr;
    height_t height = 1;
    value_type element;

    explicit basic_avl_node(value_type&& held) noexcept : element(std::move(held)) {}
    // The element made in place from its constructor's arguments.
    template <typename... argument_types_>
    explicit basic_avl_node(std::in_place_t, argument_types_&&... arguments) noexcept
        : element(std::forward<argument_types_>(arguments)...) {}
    basic_avl_node(basic_avl_node const&) = delete;
    basic_avl_node& operator=(basic_avl_node const&) = delete;

    // The comparator is applied to the elements themselves when it accepts them (a version
    // comparator, a plain key order over keys), otherwise to their keys (a key order over
    // map elements).
    template <typename order_type_, typename A, typename B>
    static bool less(order_type_ const& comparator, A const& a, B const& b) noexcept {
        if constexpr (std::is_invocable_r_v<bool, order_type_ const&, A const&, B const&>)
            return comparator(a, b);
        else
            return comparator(mapping_key_or_itself(a), mapping_key_or_itself(b));
    }

    // ---- Heights and navigation ----------------------------------------------------------

    static height_t get_height(node_t const* n) noexcept { return n ? n->height : 0; }
    static height_t get_balance(node_t const* n) noexcept {
        return n ? get_height(n->left) - get_height(n->right) : 0;
    }
    static void recompute_height(node_t* n) noexcept {
        n->height = 1 + larger_of(get_height(n->left), get_height(n->right));
    }

    static node_t* find_min(node_t* n) noexcept {
        if (n)
            while (n->left) n = n->left;
        return n;
    }

    // The next node in order, or null past the last one.
    static node_t* find_successor(node_t* n) noexcept {
        if (n->right) return find_min(n->right);
        while (n->parent && n == n->parent->right) n = n->parent;
        return n->parent;
    }

    static node_t* find_max(node_t* n) noexcept {
        if (n)
            while (n->right) n = n->right;
        return n;
    }

    // The previous node in order, or null before the first one.
    static node_t* find_predecessor(node_t* n) noexcept {
        if (n->left) return find_max(n->left);
        while (n->parent && n == n->parent->left) n = n->parent;
        return n->parent;
    }

    // ---- Searches (loops, no change) -----------------------------------------------------

    template <typename K>
    static node_t* find(node_t* n, K const& x, comparator_type const& comparator) noexcept {
        while (n) {
            if (less(comparator, x, n->element))
                n = n->left;
            else if (less(comparator, n->element, x))
                n = n->right;
            else
                return n;
        }
        return nullptr;
    }

    // The leftmost node not less than x: for equal elements the descent keeps going left, so
    // a bare key lands on that key's first version.
    template <typename K, typename order_type_>
    static node_t* lower_bound(node_t* n, K const& x, order_type_ const& comparator) noexcept {
        node_t* candidate = nullptr;
        while (n) {
            if (!less(comparator, n->element, x))
                candidate = n, n = n->left;
            else
                n = n->right;
        }
        return candidate;
    }

    // The leftmost node greater than x (for a bare key: the first node of the next key).
    template <typename K, typename order_type_>
    static node_t* upper_bound(node_t* n, K const& x, order_type_ const& comparator) noexcept {
        node_t* candidate = nullptr;
        while (n) {
            if (less(comparator, x, n->element))
                candidate = n, n = n->left;
            else
                n = n->right;
        }
        return candidate;
    }

    // ---- Rotations -------------------------------------------------------------------------

    // y has a left child x, which becomes the subtree root; the caller links it into y's old
    // parent (x's parent pointer is already set).
    static node_t* rotate_right(node_t* y) noexcept {
        node_t* x = y->left;
        y->left = x->right;
        if (x->right) x->right->parent = y;
        x->right = y;
        x->parent = y->parent;
        y->parent = x;
        recompute_height(y);
        recompute_height(x);
        return x;
    }

    static node_t* rotate_left(node_t* x) noexcept {
        node_t* y = x->right;
        x->right = y->left;
        if (y->left) y->left->parent = x;
        y->left = x;
        y->parent = x->parent;
        x->parent = y;
        recompute_height(x);
        recompute_height(y);
        return y;
    }

    // ---- Insertion -------------------------------------------------------------------------

    // `value` was just inserted somewhere below n. The single-or-double decision compares it
    // with the heavy child rather than reading that child's balance.
    template <typename K>
    static node_t* rebalance_on_insert(node_t* n, K const& value, comparator_type const& comparator) noexcept {
        recompute_height(n);
        height_t balance = get_balance(n);
        if (balance > 1) {
            if (less(comparator, value, n->left->element)) return rotate_right(n);
            if (less(comparator, n->left->element, value)) {
                n->left = rotate_left(n->left);
                return rotate_right(n);
            }
            return n;
        }
        if (balance < -1) {
            if (less(comparator, n->right->element, value)) return rotate_left(n);
            if (less(comparator, value, n->right->element)) {
                n->right = rotate_right(n->right);
                return rotate_left(n);
            }
            return n;
        }
        return n;
    }

    // ---- Extraction ------------------------------------------------------------------------

    // A child whose balance is 0 gets a single rotation.
    static node_t* rebalance_after_extract(node_t* n) noexcept {
        recompute_height(n);
        height_t balance = get_balance(n);
        if (balance > 1) {
            if (get_balance(n->left) < 0) n->left = rotate_left(n->left);
            return rotate_right(n);
        }
        if (balance < -1) {
            if (get_balance(n->right) > 0) n->right = rotate_right(n->right);
            return rotate_left(n);
        }
        return n;
    }

    // Post-order: both subtrees before the node, so `fn` may free the node it is given.
    template <typename F>
    static void for_each_bottom_up(node_t* n, F&& fn) noexcept {
        if (!n) return;
        for_each_bottom_up(n->left, fn);
        for_each_bottom_up(n->right, fn);
        fn(n);
    }

  private:
    template <typename, typename, typename>
    friend class basic_avl_tree;

    // ---- The tree's own paths --------------------------------------------------------------
    // The tree inserts and extracts through parent links, bottom-up, and stops retracing as
    // soon as a subtree keeps its height: above such a subtree the textbook recursive
    // algorithms (which recompute every height up to the root) would rotate or change
    // nothing, so the shapes are exactly theirs.

    static void replace_child_(node_t*& root, node_t* parent, node_t* old_child, node_t* new_child) noexcept {
        if (!parent)
            root = new_child;
        else if (parent->left == old_child)
            parent->left = new_child;
        else
            parent->right = new_child;
    }

    // Links the leaf under `parent` on the given side and rebalances up from there.
    static void attach_and_rebalance_(node_t*& root, node_t* parent, bool as_left, node_t* leaf,
                                      comparator_type const& comparator) noexcept {
        leaf->parent = parent;
        (as_left ? parent->left : parent->right) = leaf;
        for (node_t *grown = leaf, *n = parent; n; grown = n, n = n->parent) {
            // Already taller than the grown child: n keeps its height (and is now even),
            // so nothing above changes; this needs no look at the sibling.
            if (n->height > grown->height) return;
            height_t sibling = get_height(grown == n->left ? n->right : n->left);
            if (grown->height - sibling <= 1) {
                n->height = grown->height + 1;
                continue;
            }
            // Two taller than the sibling: one rotation (single or double) restores the
            // height n had before the insertion, so the climb ends here.
            node_t* above = n->parent;
            node_t* top = rebalance_on_insert(n, leaf->element, comparator);
            replace_child_(root, above, n, top);
            return;
        }
    }

    // Rebalances from n up while subtrees keep losing height. Heights below n are current;
    // n's own height is the one its place had before the removal.
    static void retrace_after_extract_(node_t*& root, node_t* n) noexcept {
        while (n) {
            node_t* above = n->parent;
            height_t before = n->height;
            node_t* top = rebalance_after_extract(n);
            if (top != n) replace_child_(root, above, n, top);
            if (top->height == before) return;
            n = above;
        }
    }

    // Detaches z, a node of the tree rooted at `root`, and leaves it a bare leaf.
    static void detach_(node_t*& root, node_t* z) noexcept {
        node_t* parent = z->parent;
        node_t* lowest_changed;
        if (!z->left || !z->right) {
            node_t* child = z->left ? z->left : z->right;
            if (child) child->parent = parent;
            replace_child_(root, parent, z, child);
            lowest_changed = parent;
        } else {
            node_t* s = find_min(z->right);
            if (s == z->right) {
                lowest_changed = s;
            } else {
                lowest_changed = s->parent;
                s->parent->left = s->right;
                if (s->right) s->right->parent = s->parent;
                s->right = z->right;
                s->right->parent = s;
            }
            s->left = z->left;
            s->left->parent = s;
            s->parent = parent;
            s->height = z->height;
            replace_child_(root, parent, z, s);
        }
        z->left = z->right = z->parent = nullptr;
        z->height = 1;
        retrace_after_extract_(root, lowest_changed);
    }
};

// The layout drawn above, pinned for an 8-byte element.
namespace detail {
using int64_avl_node_t = basic_avl_node<std::int64_t, std::less<>>;
static_assert(sizeof(int64_avl_node_t) == 40);
static_assert(offsetof(int64_avl_node_t, left) == 0);
static_assert(offsetof(int64_avl_node_t, parent) == 16);
static_assert(offsetof(int64_avl_node_t, height) == 24);
static_assert(offsetof(int64_avl_node_t, element) == 32);
// Its pool: a first chunk of 4 nodes, growing to 1638 (64 KB).
using int64_avl_pool_t = node_pool<int64_avl_node_t, std::allocator<int64_avl_node_t>>;
static_assert(int64_avl_pool_t::first_chunk_slots_k == 4);
static_assert(int64_avl_pool_t::chunk_slots_max_k == 1638);
} // namespace detail

template <typename value_type_, typename comparator_type_, typename allocator_type_ = std::allocator<value_type_>>
class basic_avl_tree {
  public:
    using value_type = value_type_;
    using comparator_type = comparator_type_;
    using node_t = basic_avl_node<value_type_, comparator_type_>;
    using allocator_type = typename std::allocator_traits<allocator_type_>::template rebind_alloc<node_t>;

    // Moving elements in and out must not fail, or a failed step could not be undone.
    static_assert(std::is_nothrow_move_constructible_v<value_type>);
    static_assert(std::is_nothrow_destructible_v<value_type>);

  private:
    using pool_t_ = node_pool<node_t, allocator_type>;

    template <bool constant_>
    class iterator_over_ {
        using tree_pointer_ = std::conditional_t<constant_, basic_avl_tree const*, basic_avl_tree*>;

      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = basic_avl_tree::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<constant_, value_type const*, value_type*>;
        using reference = std::conditional_t<constant_, value_type const&, value_type&>;

        iterator_over_() noexcept = default;
        iterator_over_(tree_pointer_ tree, node_t* node) noexcept : tree_(tree), node_(node) {}
        template <bool other_, typename = std::enable_if_t<constant_ && !other_>>
        iterator_over_(iterator_over_<other_> const& other) noexcept : tree_(other.tree()), node_(other.node()) {}

        reference operator*() const noexcept { return node_->element; }
        pointer operator->() const noexcept { return &node_->element; }

        iterator_over_& operator++() noexcept {
            node_ = node_t::find_successor(node_);
            return *this;
        }
        iterator_over_ operator++(int) noexcept {
            iterator_over_ before = *this;
            ++*this;
            return before;
        }

        template <bool other_>
        bool operator==(iterator_over_<other_> const& other) const noexcept {
            return node_ == other.node();
        }

        tree_pointer_ tree() const noexcept { return tree_; }
        node_t* node() const noexcept { return node_; }

      private:
        tree_pointer_ tree_ = nullptr;
        node_t* node_ = nullptr;  // null is the end
    };

  public:
    using iterator = iterator_over_<false>;
    using const_iterator = iterator_over_<true>;

    struct upserted_node_t {
        node_t* node = nullptr;  // the node now holding the element; null when refused
        node_placement_t placement = node_placement_t::refused_k;
        bool failed() const noexcept { return placement == node_placement_t::refused_k; }
        explicit operator bool() const noexcept { return !failed(); }
    };

    struct erase_result_t {
        iterator next;  // the in-order successor of the erased node
        status_t status = success_k;
    };

    // Owns a detached node until it is released; otherwise destroys its element and frees it.
    class extract_result_t {
      public:
        extract_result_t() noexcept = default;
        extract_result_t(basic_avl_tree* tree, node_t* node) noexcept : tree_(tree), node_ptr_(node) {}
        extract_result_t(extract_result_t&& other) noexcept
            : tree_(other.tree_), node_ptr_(std::exchange(other.node_ptr_, nullptr)) {}
        extract_result_t& operator=(extract_result_t&& other) noexcept {
            if (this != &other) {
                discard_();
                tree_ = other.tree_;
                node_ptr_ = std::exchange(other.node_ptr_, nullptr);
            }
            return *this;
        }
        ~extract_result_t() { discard_(); }

        explicit operator bool() const noexcept { return node_ptr_ != nullptr; }
        node_t* node() const noexcept { return node_ptr_; }
        value_type& operator*() const noexcept { return node_ptr_->element; }
        value_type* operator->() const noexcept { return &node_ptr_->element; }
        // The caller takes the node over and later gives it to `dispose` of the same tree.
        node_t* release() noexcept { return std::exchange(node_ptr_, nullptr); }

      private:
        void discard_() noexcept {
            if (node_ptr_) tree_->dispose(std::exchange(node_ptr_, nullptr));
        }

        basic_avl_tree* tree_ = nullptr;
        node_t* node_ptr_ = nullptr;
    };

    basic_avl_tree() noexcept = default;
    explicit basic_avl_tree(comparator_type comparator, allocator_type allocator = allocator_type()) noexcept
        : comparator_(std::move(comparator)), pool_(std::move(allocator)) {}

    basic_avl_tree(basic_avl_tree const&) = delete;
    basic_avl_tree& operator=(basic_avl_tree const&) = delete;

    // The nodes move with their pool. Neither tree may have an extracted node out: it would
    // go back to the tree it came from.
    basic_avl_tree(basic_avl_tree&& other) noexcept
        : root_(std::exchange(other.root_, nullptr)), size_(std::exchange(other.size_, 0)),
          comparator_(other.comparator_), pool_(std::move(other.pool_)) {}

    basic_avl_tree& operator=(basic_avl_tree&& other) noexcept {
        if (this != &other) {
            clear();
            root_ = std::exchange(other.root_, nullptr);
            size_ = std::exchange(other.size_, 0);
            comparator_ = other.comparator_;
            pool_ = std::move(other.pool_);
        }
        return *this;
    }

    ~basic_avl_tree() { clear(); }

    // ---- Changes ---------------------------------------------------------------------------

    // Replaces the equal element in place, or inserts a new node. When no node can be
    // allocated the tree is unchanged and `element` was not moved from.
    upserted_node_t upsert(value_type&& element) noexcept {
        // One comparison per level: remember the last node not less than the element; it is
        // the equal one exactly when the element is not less than it either.
        node_t* parent = nullptr;
        node_t* not_less = nullptr;
        bool as_left = false;
        for (node_t* n = root_; n;) {
            parent = n;
            as_left = !less_(n->element, element);
            if (as_left)
                not_less = n, n = n->left;
            else
                n = n->right;
        }
        if (not_less && !less_(element, not_less->element)) {
            not_less->element = std::move(element);
            return {not_less, node_placement_t::matched_k};
        }
        node_t* made = make_node_(std::move(element));
        if (!made) return {nullptr, node_placement_t::refused_k};
        if (parent)
            node_t::attach_and_rebalance_(root_, parent, as_left, made, comparator_);
        else
            root_ = made;
        ++size_;
        return {made, node_placement_t::made_k};
    }

    // Detaches the node equal to x (the first of several), if any; the result owns it.
    template <typename K>
    extract_result_t extract(K const& x) noexcept {
        node_t* found = find_(x);
        if (!found) return {this, nullptr};
        node_t::detach_(root_, found);
        --size_;
        return {this, found};
    }

    // True when an element was removed.
    template <typename K>
    bool erase(K const& x) noexcept {
        return static_cast<bool>(extract(x));
    }

    // Removes the iterator's node and returns its successor, which stays valid: a node with
    // two children is replaced by its successor node, no element moves between nodes.
    // A node that is not part of this tree is refused with `unknown_k` and nothing changes.
    erase_result_t erase(const_iterator position) noexcept {
        node_t* doomed = position.node();
        if (!doomed) return {end(), success_k};
        if (!holds_(doomed)) return {end(), unknown_k};
        node_t* next = node_t::find_successor(doomed);
        node_t::detach_(root_, doomed);
        --size_;
        dispose(doomed);
        return {iterator(this, next), success_k};
    }
    erase_result_t erase(iterator position) noexcept { return erase(const_iterator(position)); }

    // Destroys the element of a detached node and gives the node back to the pool.
    void dispose(node_t* node) noexcept { pool_.drop(node); }

    // Links `element`, which orders after every element of the tree, as the new greatest
    // node. `greatest` is the tree's greatest node (null for an empty tree): the node the
    // previous append made, which rotations never displace from the end. Nothing is
    // compared but in a rotation, and the climb stops where an insertion's would, so a run
    // of appends fills a tree in time linear in its size. The node made, or null when none
    // could be allocated: the tree as it was and `element` not moved from.
    node_t* append_greatest(node_t* greatest, value_type&& element) noexcept {
        return emplace_greatest(greatest, std::move(element));
    }

    // The same with the element made in place, in the new node, from `arguments` (which its
    // constructor takes without failing); nothing is made when no node can be had.
    template <typename... argument_types_>
    node_t* emplace_greatest(node_t* greatest, argument_types_&&... arguments) noexcept {
        node_t* made = pool_.make(std::forward<argument_types_>(arguments)...);
        if (!made) return nullptr;
        if (greatest)
            node_t::attach_and_rebalance_(root_, greatest, false, made, comparator_);
        else
            root_ = made;
        ++size_;
        return made;
    }

    // Destroys every element. With every node of the pool in the tree, one sweep over the
    // pool's chunks, which go back whole; with an extracted node still held (its chunk must
    // stay), every node goes back to the pool one by one.
    void clear() noexcept {
        if (pool_.live() == size_)
            pool_.drop_all();
        else
            node_t::for_each_bottom_up(root_, [this](node_t* n) noexcept { dispose(n); });
        root_ = nullptr;
        size_ = 0;
    }

    // ---- Reads -----------------------------------------------------------------------------

    // When several elements equal x (a bare key in a version tree), the first of them.
    template <typename K>
    iterator find(K const& x) noexcept {
        return {this, find_(x)};
    }
    template <typename K>
    const_iterator find(K const& x) const noexcept {
        return {this, find_(x)};
    }
    template <typename K>
    expected<bool> contains(K const& x) const noexcept {
        return expected<bool>(find_(x) != nullptr);
    }

    template <typename K>
    iterator lower_bound(K const& x) noexcept {
        return {this, node_t::lower_bound(root_, x, comparator_)};
    }
    template <typename K>
    const_iterator lower_bound(K const& x) const noexcept {
        return {this, node_t::lower_bound(root_, x, comparator_)};
    }
    template <typename K>
    iterator upper_bound(K const& x) noexcept {
        return {this, node_t::upper_bound(root_, x, comparator_)};
    }
    template <typename K>
    const_iterator upper_bound(K const& x) const noexcept {
        return {this, node_t::upper_bound(root_, x, comparator_)};
    }
    // The same descents by `order`, which orders as the comparator does (a caller's inline
    // form of it).
    template <typename K, typename order_type_>
    const_iterator lower_bound(K const& x, order_type_ const& order) const noexcept {
        return {this, node_t::lower_bound(root_, x, order)};
    }
    template <typename K, typename order_type_>
    const_iterator upper_bound(K const& x, order_type_ const& order) const noexcept {
        return {this, node_t::upper_bound(root_, x, order)};
    }
    // Where every descent starts (null when empty): a walk over several trees steps their
    // descents in turn, so that their reads of memory overlap.
    node_t const* root_node() const noexcept { return root_; }

    iterator begin() noexcept { return {this, node_t::find_min(root_)}; }
    const_iterator begin() const noexcept { return {this, node_t::find_min(root_)}; }
    const_iterator cbegin() const noexcept { return begin(); }
    iterator end() noexcept { return {this, nullptr}; }
    const_iterator end() const noexcept { return {this, nullptr}; }
    const_iterator cend() const noexcept { return end(); }
    // The element before `position` in order (the last one before the end); the end before
    // the first one.
    iterator prior(iterator position) noexcept { return {this, prior_(position.node())}; }
    const_iterator prior(const_iterator position) const noexcept { return {this, prior_(position.node())}; }

    std::uint64_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    node_t* root() const noexcept { return root_; }
    comparator_type const& key_comp() const noexcept { return comparator_; }
    allocator_type const& get_allocator() const noexcept { return pool_.get_allocator(); }
    // Nodes made and not yet given back (the tree's and extracted ones still held), and
    // those the pool can make without allocating.
    std::uint64_t nodes_live() const noexcept { return pool_.live(); }
    std::uint64_t nodes_spare() const noexcept { return pool_.spare(); }

  private:
    template <typename A, typename B>
    bool less_(A const& a, B const& b) const noexcept {
        return node_t::less(comparator_, a, b);
    }

    // The tree's searches make one comparison per level and one at the end, like the
    // bounds, instead of the two per level of a three-way descent: the stores' key orders
    // are calls through a function pointer, and those calls are most of a search's cost.
    template <typename K>
    node_t* find_(K const& x) const noexcept {
        node_t* candidate = node_t::lower_bound(root_, x, comparator_);
        return candidate && !less_(x, candidate->element) ? candidate : nullptr;
    }

    node_t* prior_(node_t* n) const noexcept { return n ? node_t::find_predecessor(n) : node_t::find_max(root_); }

    node_t* make_node_(value_type&& element) noexcept { return pool_.make(std::move(element)); }

    // Whether the node hangs under this tree's root (a detached node has no parent).
    bool holds_(node_t const* n) const noexcept {
        while (n->parent) n = n->parent;
        return n == root_;
    }

    node_t* root_ = nullptr;
    std::uint64_t size_ = 0;
    comparator_type comparator_{};
    pool_t_ pool_{};
};

} // namespace tolvenmark::brivantile
