// The table catalog: lookup, creation and type checks of table descriptors, the staged roots
// of changed tables written back at commit, a walk over every table, and the cache of the
// last table a read transaction opened.
#include "tree_store/table_tree.h"

namespace nesk {

namespace {

// The name counts only for Internal types, so a type of another classification that shares a name
// with an engine type is still ordered by its bytes.
KeyOrder key_order_of(const TypeName& type) {
  if (type.classification == TypeClassification::Internal) {
    if (type.name == codec::kUnit.name) return KeyOrder::Unit;
    if (type.name == codec::kSavepointId.name) return KeyOrder::U64;
  }
  return KeyOrder::Bytes;
}

TypeSpec spec_of(const TypeCodec& codec) {
  return TypeSpec{codec.type_name(), codec.fixed_width, codec.alignment};
}

}  // namespace

TreeFormat table_format(const TypeSpec& key, const TypeSpec& value) {
  return TreeFormat{key.fixed_width, value.fixed_width, key_order_of(key.type_name)};
}

TreeFormat table_format(const TableDescriptor& d) {
  return TreeFormat{d.fixed_key_width, d.fixed_value_width, key_order_of(d.key_type)};
}

namespace system_table {
TypeSpec unit_type() { return spec_of(codec::kUnit); }
TypeSpec savepoint_id_type() { return spec_of(codec::kSavepointId); }
TypeSpec serialized_savepoint_type() { return spec_of(codec::kSerializedSavepoint); }
}  // namespace system_table

// Leaves writer_ empty, which is what marks the catalog as read-only in every other method.
TableCatalog::TableCatalog(PageStore& store, std::optional<TreeRoot> root) : store_(store), read_root_(root) {}

TableCatalog::TableCatalog(PageStore& store, std::optional<TreeRoot> root, std::vector<PageId>& freed_pages)
    : store_(store), writer_(std::in_place, store, root, kCatalogFormat, freed_pages) {}

// The writer's root moves with each descriptor written, so it is asked for each time; read_root_
// counts only without a writer.
std::optional<TreeRoot> TableCatalog::root() const { return writer_ ? writer_->root() : read_root_; }

TreeReader TableCatalog::reader() const {
  // A writable catalog reads its own uncommitted pages too; those must not be taken for clean.
  return TreeReader(store_, root(), kCatalogFormat, writer_ ? ReadHint::None : ReadHint::Clean);
}

// A missing name is a successful empty result, while a descriptor that cannot be decoded is an
// error, so damage is not mistaken for an absent table.
Result<std::optional<TableDescriptor>> TableCatalog::lookup(std::string_view name) const {
  auto found = reader().get(bytes_of(name));
  if (!found) return forward_error(found);
  if (!*found) return std::optional<TableDescriptor>();
  auto descriptor = TableDescriptor::decode((*found)->bytes());
  if (!descriptor) return forward_error(descriptor);
  return std::optional<TableDescriptor>(std::move(*descriptor));
}

Expected<std::optional<TableDescriptor>, TableOpenError> TableCatalog::get_descriptor(std::string_view name) const {
  auto found = lookup(name);
  if (!found) return unexpected(TableOpenError(std::move(found.error())));
  if (*found && (*found)->kind == TableKind::Multimap) {
    return unexpected(TableOpenError(TableOpenError::TableIsMultimap{std::string(name)}));
  }
  return std::move(*found);
}

// The order of the checks decides which error is reported: alignments, then type names, then
// widths. A stored key alignment of 8 against an expected 4 gives TypeDefinitionChanged even when
// the type names differ too.
Expected<TableState, TableOpenError> TableCatalog::open_table(std::string_view name, const TypeSpec& key,
                                                              const TypeSpec& value) {
  auto found = get_descriptor(name);
  if (!found) return unexpected(std::move(found.error()));
  if (const auto& d = *found) {
    if (d->key_alignment != key.alignment) {
      return unexpected(TableOpenError(
          TableOpenError::TypeDefinitionChanged{d->key_type, d->key_alignment, d->fixed_key_width}));
    }
    if (d->value_alignment != value.alignment) {
      return unexpected(TableOpenError(
          TableOpenError::TypeDefinitionChanged{d->value_type, d->value_alignment, d->fixed_value_width}));
    }
    if (d->key_type != key.type_name || d->value_type != value.type_name) {
      return unexpected(
          TableOpenError(TableOpenError::TableTypeMismatch{std::string(name), d->key_type, d->value_type}));
    }
    if (d->fixed_key_width != key.fixed_width) {
      return unexpected(TableOpenError(
          TableOpenError::TypeDefinitionChanged{key.type_name, d->key_alignment, d->fixed_key_width}));
    }
    if (d->fixed_value_width != value.fixed_width) {
      return unexpected(TableOpenError(
          TableOpenError::TypeDefinitionChanged{value.type_name, d->value_alignment, d->fixed_value_width}));
    }
    // Kept so that flush_updates can rewrite this descriptor without another lookup.
    if (writer_) known_descriptors_.insert_or_assign(std::string(name), *d);
    // A staged state wins over the descriptor, whose root and length stay old until the flush.
    // Without this, reopening a table in the same transaction would lose sight of its earlier
    // changes.
    if (auto pending = pending_table_updates_.find(name); pending != pending_table_updates_.end()) {
      return pending->second;
    }
    return TableState{d->root, d->table_length};
  }
  if (!writer_) return unexpected(TableOpenError(TableOpenError::TableDoesNotExist{std::string(name)}));
  // The descriptor goes into the tree at once, so a new table exists even if no state is ever
  // staged for it.
  auto written = write_descriptor(name, TableDescriptor::empty(key, value));
  if (!written) return unexpected(TableOpenError(std::move(written.error())));
  return TableState{};
}

Result<void> TableCatalog::write_descriptor(std::string_view name, const TableDescriptor& descriptor) {
  if (!writer_) return assertion_failed("table descriptor written through a read-only catalog");
  const auto bytes = descriptor.encode();
  // Until the tree holds the new descriptor, none is known.
  if (auto known = known_descriptors_.find(name); known != known_descriptors_.end()) known_descriptors_.erase(known);
  // If the insert fails, the name stays out of known_descriptors_, and the next use has to read
  // the tree again.
  NESK_TRY(writer_->insert(bytes_of(name), ByteView(bytes)));
  known_descriptors_.insert_or_assign(std::string(name), descriptor);
  return {};
}

// Nothing is checked here: a name without a descriptor only shows up as a failed assertion in
// flush_updates.
void TableCatalog::stage_update(std::string_view name, TableState state) {
  auto it = pending_table_updates_.find(name);
  if (it == pending_table_updates_.end()) {
    pending_table_updates_.emplace(std::string(name), state);
  } else {
    it->second = state;
  }
}

// Works from the bottom up: each changed table's checksums are settled first, then its descriptor
// is written with the final root, and the catalog's own tree is settled last.
Result<std::optional<TreeRoot>> TableCatalog::flush_updates() {
  if (!writer_) return assertion_failed("flush of a read-only catalog");
  // Moving the map out first empties the member on every return path below.
  auto pending = std::exchange(pending_table_updates_, {});
  for (auto& [name, state] : pending) {
    std::optional<TableDescriptor> found;
    if (auto known = known_descriptors_.find(name); known != known_descriptors_.end()) {
      // This must be a copy: write_descriptor erases the map entry before it has finished with the
      // descriptor passed to it, so a reference into the map would dangle.
      found = known->second;
    } else {
      auto looked_up = lookup(name);
      if (!looked_up) return forward_error(looked_up);
      found = std::move(*looked_up);
    }
    if (!found) return assertion_failed("staged table " + name + " has no descriptor");
    TableDescriptor& d = *found;
    // A table whose root and length are back at the stored values costs no write to the catalog
    // tree.
    if (d.root == state.root && d.table_length == state.length) continue;
    // A pending checksum is only a placeholder and must not reach a stored descriptor, so the
    // table's tree is settled before its root is recorded.
    if (state.root && state.root->checksum == kPendingChecksum) {
      std::vector<PageId> unused;  // settling replaces no page
      auto settled = TreeWriter(store_, state.root, table_format(d), unused).settle_checksums();
      if (!settled) return forward_error(settled);
      state.root = *settled;
    }
    d.root = state.root;
    d.table_length = state.length;
    NESK_TRY(write_descriptor(name, d));
  }
  // Runs even when nothing was staged, since open_table may have inserted descriptors. It has to
  // follow the loop, because every insert changes the catalog tree again.
  return writer_->settle_checksums();
}

// The arguments of visit hold only during the call: the name is a view of the key bytes and the
// descriptor a local, so a visitor that keeps them must copy.
Result<void> TableCatalog::for_each_table(
    const std::function<Result<void>(std::string_view, const TableDescriptor&)>& visit) const {
  return for_each_pair(reader().walk(), [&](ByteView key, ByteView value) -> Result<void> {
    auto descriptor = TableDescriptor::decode(value);
    if (!descriptor) return forward_error(descriptor);
    return visit(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), *descriptor);
  });
}

Result<bool> TableCatalog::verify_all() const {
  // Staged roots are not in the descriptors yet, so the walk would check the tables' old trees
  // instead.
  if (!pending_table_updates_.empty()) return assertion_failed("verify_all with staged table updates");
  auto catalog_ok = check_tree(store_, root(), kCatalogFormat.key_width, kCatalogFormat.value_width);
  // The catalog comes first because the table roots are read from its pages; on a mismatch or an
  // error no descriptor is decoded.
  if (!catalog_ok || !*catalog_ok) return catalog_ok;
  bool all_ok = true;
  auto walked = for_each_table([&](std::string_view, const TableDescriptor& d) -> Result<void> {
    // After the first mismatch the remaining trees are skipped, but the walk goes on decoding
    // descriptors, so a later damaged one still turns the result into an error.
    if (!all_ok) return {};
    auto ok = check_tree(store_, d.root, d.fixed_key_width, d.fixed_value_width);
    if (!ok) return forward_error(ok);
    all_ok = *ok;
    return {};
  });
  if (!walked) return forward_error(walked);
  return all_ok;
}

std::optional<TableState> TableLookupCache::find(const std::optional<TreeRoot>& catalog_root, std::string_view name,
                                                 const TypeSpec& key, const TypeSpec& value) const {
  std::lock_guard lock(mutex_);
  // The types are part of the match because a hit skips the checks of open_table: the same name
  // asked for with another key type must miss and go through them.
  if (!valid_ || catalog_root_ != catalog_root || name_ != name || key_ != key || value_ != value) return std::nullopt;
  return state_;
}

// Replaces the single entry. All fields change under one lock, so find cannot pair one table's
// name with another's state.
void TableLookupCache::remember(const std::optional<TreeRoot>& catalog_root, std::string_view name,
                                const TypeSpec& key, const TypeSpec& value, const TableState& state) {
  std::lock_guard lock(mutex_);
  valid_ = true;
  catalog_root_ = catalog_root;
  name_.assign(name);
  key_ = key;
  value_ = value;
  state_ = state;
}

}  // namespace nesk
