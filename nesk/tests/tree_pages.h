// Tree pages built by hand for the tree tests: leaves and branches filled by the writers,
// in plain buffers or in pages of a store.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tree_store/btree_base.h"

namespace nesk::testing {

using Bytes = std::vector<std::uint8_t>;
using Width = std::optional<std::uint32_t>;

inline ByteView view_of(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
inline std::string text_of(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

struct Pair {
  std::string key;
  std::string value;
};

// A leaf of exactly its used length plus `slack` zero bytes.
inline Bytes leaf_bytes(const std::vector<Pair>& pairs, Width kw = {}, Width vw = {}, std::size_t slack = 0) {
  std::uint64_t key_bytes = 0, value_bytes = 0;
  for (const Pair& p : pairs) key_bytes += p.key.size(), value_bytes += p.value.size();
  Bytes page(leaf_required_bytes(pairs.size(), key_bytes, value_bytes, kw, vw) + slack);
  LeafWriter writer(page, pairs.size(), key_bytes, kw, vw);
  for (const Pair& p : pairs) writer.write_pair(view_of(p.key), view_of(p.value));
  EXPECT_TRUE(writer.finish());
  return page;
}

struct Child {
  PageId page;
  Checksum checksum = kPendingChecksum;
};

// keys.size() + 1 children.
inline Bytes branch_bytes(const std::vector<std::string>& keys, const std::vector<Child>& children, Width kw = {},
                          std::size_t slack = 0) {
  std::uint64_t key_bytes = 0;
  for (const auto& k : keys) key_bytes += k.size();
  Bytes page(branch_required_bytes(keys.size(), key_bytes, kw) + slack);
  BranchWriter writer(page, keys.size(), kw);
  writer.set_first_child(children.at(0).page, children.at(0).checksum);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    writer.append_key_and_child(view_of(keys[i]), children.at(i + 1).page, children.at(i + 1).checksum, i);
  }
  EXPECT_TRUE(writer.finish());
  return page;
}

// Copies bytes into a newly allocated page of the store; gives its id and checksum.
inline Child store_page(PageStore& store, const Bytes& bytes, Width kw = {}, Width vw = {}) {
  auto page = store.allocate(bytes.size(), bytes[0] == kLeafPage ? PagePriority::Low : PagePriority::High);
  EXPECT_TRUE(page) << page.error().debug();
  std::copy(bytes.begin(), bytes.end(), page->data());
  PageId id = page->id;
  ByteView stored(page->data(), page->size());
  // A page damaged on purpose has no checksum.
  auto sum = bytes[0] == kLeafPage ? checksum_of_leaf(id, stored, kw, vw) : checksum_of_branch(id, stored, kw);
  return Child{id, sum ? *sum : kPendingChecksum};
}

struct BuiltTree {
  std::optional<TreeRoot> root;
  std::map<std::string, std::string> model;
  std::size_t depth = 0;
};

// A tree of the given pairs (sorted by key bytes): leaves of `per_leaf` pairs, branches
// of `fanout` children, all with real checksums.
inline BuiltTree build_tree(PageStore& store, const std::map<std::string, std::string>& pairs, std::size_t per_leaf,
                            std::size_t fanout, Width kw = {}, Width vw = {}) {
  BuiltTree tree;
  tree.model = pairs;
  if (pairs.empty()) return tree;
  struct Node {
    Child child;
    std::string last_key;
  };
  std::vector<Node> level;
  std::vector<Pair> batch;
  auto flush = [&] {
    if (batch.empty()) return;
    level.push_back({store_page(store, leaf_bytes(batch, kw, vw), kw, vw), batch.back().key});
    batch.clear();
  };
  for (const auto& [k, v] : pairs) {
    batch.push_back({k, v});
    if (batch.size() == per_leaf) flush();
  }
  flush();
  tree.depth = 1;
  while (level.size() > 1) {
    std::vector<Node> up;
    for (std::size_t i = 0; i < level.size();) {
      std::size_t take = std::min(fanout, level.size() - i);
      if (level.size() - i - take == 1) --take;  // never leave a single child behind
      if (take < 2) take = level.size() - i;
      std::vector<std::string> keys;
      std::vector<Child> children;
      for (std::size_t j = 0; j < take; ++j) {
        children.push_back(level[i + j].child);
        if (j + 1 < take) keys.push_back(level[i + j].last_key);
      }
      up.push_back({store_page(store, branch_bytes(keys, children, kw), kw, vw), level[i + take - 1].last_key});
      i += take;
    }
    level = std::move(up);
    ++tree.depth;
  }
  tree.root = TreeRoot{level[0].child.page, level[0].child.checksum, pairs.size()};
  return tree;
}

}  // namespace nesk::testing
