#include "exec_graph_toolbox/versions/graph_v0_6_0_text.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "exec_graph_toolbox/identifiers.hpp"
#include "exec_graph_toolbox/json.hpp"
#include "exec_graph_toolbox/json_record.hpp"

namespace exec_graph_toolbox::versions::graph_v0_6_0 {

namespace {

using Step = JsonCursor::Step;

class TextReader {
 public:
  TextReader(std::string_view text, std::uint32_t newer_than)
      : in_(text), newer_than_(newer_than) {}

  std::optional<JsonGraph> document() {
    static constexpr std::array<std::string_view, 3> kNames = {"vastrelVersion", "metadata",
                                                               "operations"};
    JsonGraph out;
    // "metadata" may be left out.
    const bool read = record(
        kNames, 0b101,
        [&] { return in_.string(out.vastrel_version) && current(out.vastrel_version); },
        [&] { return through_value(out.metadata); }, [&] { return operations(out.operations); });
    if (!read || !in_.finished()) return std::nullopt;
    return out;
  }

 private:
  bool current(const std::string& version) const {
    auto packed = parse_version(version);
    return packed && *packed > newer_than_;
  }

  // One object read as a record: the member `names[k]` is read by the k-th reader. Unknown
  // keys are read and dropped, as the record readers skip them; a key seen twice gives up,
  // since the value road keeps only its later value. The fields whose bits are set in
  // `required` must be there.
  template <std::size_t N, class... Readers>
  bool record(const std::array<std::string_view, N>& names, std::uint32_t required,
              Readers... readers) {
    static_assert(N == sizeof...(Readers) && N <= 32);
    if (!in_.open('{')) return false;
    std::uint32_t seen = 0;
    bool first = true;
    for (;;) {
      const Step step = in_.more('}', first);
      if (step == Step::kEnd) return (seen & required) == required;
      if (step == Step::kFault || !in_.key(key_)) return false;
      std::size_t index = 0;
      while (index < N && key_ != names[index]) ++index;
      if (index == N) {
        if (!in_.value(scratch_)) return false;
        continue;
      }
      const std::uint32_t bit = std::uint32_t{1} << index;
      if ((seen & bit) != 0) return false;
      seen |= bit;
      std::size_t k = 0;
      bool read = false;
      ((read = k++ == index ? readers() : read), ...);
      if (!read) return false;
    }
  }

  // Reads a value and hands it to the record reader of T (null gives none for optionals).
  template <class T>
  bool through_value(T& out) {
    Json value;
    if (!in_.value(value)) return false;
    Result<T> read = JsonRead<T>::read(value);
    if (!read) return false;
    out = std::move(*read);
    return true;
  }

  // Each element of an array, read by `element`.
  template <class Element>
  bool array(Element element) {
    if (!in_.open('[')) return false;
    bool first = true;
    for (;;) {
      const Step step = in_.more(']', first);
      if (step == Step::kEnd) return true;
      if (step == Step::kFault || !element()) return false;
    }
  }

  bool operations(std::vector<Operation>& out) {
    return array([&] { return operation(out); });
  }

  // The common kinds are read in place; the others through their value.
  bool operation(std::vector<Operation>& out) {
    if (in_.next_byte() != '{') {
      Operation other;
      if (!through_value(other)) return false;
      out.push_back(std::move(other));
      return true;
    }
    if (!in_.open('{')) return false;
    bool first = true;
    if (in_.more('}', first) != Step::kItem || !in_.key(key_)) return false;
    if (key_ == "NodeAdd") {
      Node node;
      if (!this->node(node)) return false;
      out.emplace_back(op::NodeAdd{std::move(node)});
    } else if (key_ == "ConnectionAdd") {
      Edge edge;
      if (!this->edge(edge)) return false;
      out.emplace_back(op::ConnectionAdd{std::move(edge)});
    } else {
      Json tagged = Json::object();
      Json& payload = tagged[key_];
      if (!in_.value(payload)) return false;
      Result<Operation> read = JsonRead<Operation>::read(tagged);
      if (!read) return false;
      out.push_back(std::move(*read));
    }
    // One key only, as an externally tagged variant has.
    return in_.more('}', first) == Step::kEnd;
  }

  bool node(Node& out) {
    static constexpr std::array<std::string_view, 5> kNames = {"id", "type", "position", "inputs",
                                                               "outputs"};
    return record(
        kNames, 0b11111, [&] { return in_.string(out.id); },
        [&] { return in_.string(out.node_type); }, [&] { return position(out.position); },
        [&] { return sockets(out.inputs); }, [&] { return sockets(out.outputs); });
  }

  // Exactly two numbers, finite as doubles.
  bool position(Position& out) {
    if (!in_.open('[')) return false;
    bool first = true;
    double xy[2] = {0.0, 0.0};
    for (double& coordinate : xy) {
      if (in_.more(']', first) != Step::kItem || !in_.value(scratch_)) return false;
      Result<double> read = JsonRead<double>::read(scratch_);
      if (!read || !std::isfinite(*read)) return false;
      coordinate = *read;
    }
    if (in_.more(']', first) != Step::kEnd) return false;
    out = Position{xy[0], xy[1]};
    return true;
  }

  bool sockets(std::vector<Socket>& out) {
    return array([&] {
      Socket socket;
      if (!this->socket(socket)) return false;
      out.push_back(std::move(socket));
      return true;
    });
  }

  bool socket(Socket& out) {
    static constexpr std::array<std::string_view, 5> kNames = {"id", "label", "description",
                                                               "valueType", "value"};
    return record(
        kNames, 0b1011, [&] { return in_.string(out.id); }, [&] { return in_.string(out.label); },
        [&] { return through_value(out.description); }, [&] { return in_.string(out.value_type); },
        [&] { return through_value(out.value); });
  }

  bool edge(Edge& out) {
    static constexpr std::array<std::string_view, 4> kNames = {"source", "sourceHandle", "target",
                                                               "targetHandle"};
    return record(
        kNames, 0b1111, [&] { return in_.string(out.source); },
        [&] { return in_.string(out.source_handle); }, [&] { return in_.string(out.target); },
        [&] { return in_.string(out.target_handle); });
  }

  JsonCursor in_;
  std::uint32_t newer_than_;
  std::string key_;
  Json scratch_;
};

}  // namespace

std::optional<JsonGraph> read_graph_text(std::string_view text, std::uint32_t newer_than) {
  return TextReader(text, newer_than).document();
}

}  // namespace exec_graph_toolbox::versions::graph_v0_6_0
