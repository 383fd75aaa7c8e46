// Values kept from a failed lenient read. A lenient member that does not read takes its
// default, as the record's rules say; its stored text is kept beside the record so that the next
// save of the state file writes it back unchanged instead of silently replacing it. Page results
// and peer payloads never carry kept values: only writers inside a `StorageWrite` scope restore
// them, and only while the member still holds its default.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <type_traits>

#include <jsonrec/jsonrec.hpp>

namespace zolt_client {

// Field key to the value that failed to read; the key "" stands for the whole record.
using Unread = std::map<std::string, nlohmann::json>;

namespace kept {

// Marks the current thread as writing the state file (or a bundle) while it lives.
class StorageWrite {
public:
    StorageWrite();
    ~StorageWrite();
    StorageWrite(const StorageWrite&) = delete;
    StorageWrite& operator=(const StorageWrite&) = delete;

private:
    bool previous_;
};
bool storage_write();

// One warning per member that did not read. The text names the record and the key, never the
// value (it may hold keys or message text).
using WarningSink = void (*)(std::string_view);
void set_warning_sink(WarningSink sink);  // nullptr restores the default (standard error)
void warn_unread(std::string_view record, std::string_view key);

template <class R, class F>
bool member_is_default(const F& f, const R& v) {
    static const R defaults{};
    return v.*(f.member) == defaults.*(f.member);
}

}  // namespace kept

// A record table whose lenient members keep what they could not read in `R::*unread`.
template <class R, class Table>
struct KeepingTable {
    Table inner;
    Unread R::*unread;
    static constexpr std::size_t size = Table::size;

    std::string expected() const { return inner.expected(); }
    std::string length_expected() const { return inner.length_expected(); }
    auto keys() const { return inner.keys(); }

    bool all_default(const R& v) const {
        bool all = true;
        jsonrec::detail::for_each_indexed(inner.fields, [&](const auto& f, auto) {
            all = all && kept::member_is_default(f, v);
        });
        return all;
    }

    void write(jsonrec::Writer& w, const R& v) const {
        const Unread& k = v.*unread;
        if (!k.empty() && kept::storage_write()) {
            auto whole = k.find("");
            if (whole != k.end() && all_default(v)) {
                w.value(whole->second);
                return;
            }
        }
        w.begin_object();
        write_members(w, v);
        w.end_object();
    }

    void write_members(jsonrec::Writer& w, const R& v) const {
        const Unread& k = v.*unread;
        const bool restore = !k.empty() && kept::storage_write();
        jsonrec::detail::for_each_indexed(inner.fields, [&](const auto& f, auto) {
            const auto& m = v.*(f.member);
            using M = std::remove_cvref_t<decltype(m)>;
            if (restore && f.mode == jsonrec::Mode::lenient) {
                auto it = k.find(std::string(f.key));
                if (it != k.end() && kept::member_is_default(f, v)) {
                    w.key(f.key);
                    w.value(it->second);
                    return;
                }
            }
            if (jsonrec::detail::omitted(f, m)) return;
            w.key(f.key);
            jsonrec::Codec<M>::write(w, m);
        });
    }

    jsonrec::Result<void> read(jsonrec::Source& s, R& out) const {
        auto kind = s.peek();
        if (!kind) return std::unexpected(std::move(kind.error()));
        if (*kind == jsonrec::Kind::object) return read_object(s, out);
        if (*kind == jsonrec::Kind::array && inner.array_form) return read_array(s, out);
        return std::unexpected(s.invalid_type(expected()));
    }

private:
    template <class F>
    jsonrec::Result<void> read_one(jsonrec::Source& s, const F& f, R& out) const {
        using M = std::remove_cvref_t<decltype(out.*(f.member))>;
        if (f.mode == jsonrec::Mode::strict) return jsonrec::Codec<M>::read(s, out.*(f.member));
        auto whole = s.take_value();
        if (!whole) return std::unexpected(std::move(whole.error()));
        M converted{};
        bool ok = false;
        {
            auto src = jsonrec::value_source(*whole);
            ok = jsonrec::Codec<M>::read(*src, converted).has_value();
        }
        Unread& k = out.*unread;
        if (ok) {
            out.*(f.member) = std::move(converted);
            k.erase(std::string(f.key));
        } else {
            k.insert_or_assign(std::string(f.key), std::move(*whole));
            kept::warn_unread(inner.name, f.key);
        }
        return {};
    }

    jsonrec::Result<void> read_object(jsonrec::Source& s, R& out) const {
        if (auto r = s.enter_object(); !r) return r;
        std::array<bool, size> seen{};
        for (;;) {
            auto key = s.next_key();
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) break;
            jsonrec::Result<void> r;
            bool known = false;
            jsonrec::detail::for_each_indexed(inner.fields, [&](const auto& f, auto i) {
                if (known || f.key != **key) return;
                known = true;
                if (seen[i]) {
                    r = std::unexpected(s.place(jsonrec::errors::duplicate_field(f.key)));
                    return;
                }
                seen[i] = true;
                r = read_one(s, f, out);
            });
            if (!known) r = s.skip();
            if (!r) return r;
        }
        if (auto r = s.leave_object(); !r) return r;
        jsonrec::Result<void> missing;
        jsonrec::detail::for_each_indexed(inner.fields, [&](const auto& f, auto i) {
            if (missing && !seen[i] && f.must_appear())
                missing = std::unexpected(s.place(jsonrec::errors::missing_field(f.key)));
        });
        return missing;
    }

    jsonrec::Result<void> read_array(jsonrec::Source& s, R& out) const {
        if (auto r = s.enter_array(); !r) return r;
        jsonrec::Result<void> r;
        bool ended = false;
        jsonrec::detail::for_each_indexed(inner.fields, [&](const auto& f, auto i) {
            if (!r) return;
            if (!ended) {
                auto more = s.next_element();
                if (!more) {
                    r = std::unexpected(std::move(more.error()));
                    return;
                }
                ended = !*more;
            }
            if (ended) {
                if (!f.has_default())
                    r = std::unexpected(s.place(jsonrec::errors::invalid_length(i, length_expected())));
                return;
            }
            r = read_one(s, f, out);
        });
        if (!r) return r;
        return s.leave_array();
    }
};

template <class R, class Table>
constexpr KeepingTable<R, Table> keep_unread(Table table, Unread R::*unread) {
    return KeepingTable<R, Table>{table, unread};
}

// Reads `v` as `R`; when it does not read, gives the default record keeping `v` whole (with one
// warning), so that a storage write gives the stored value back.
template <class R>
R read_or_keep(const nlohmann::json& v, std::string_view record) {
    auto r = jsonrec::from_value<R>(v);
    if (r) return std::move(*r);
    R out{};
    out.unread.insert_or_assign("", v);
    kept::warn_unread(record, "");
    return out;
}

}  // namespace zolt_client
