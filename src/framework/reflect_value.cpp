#include "framework/reflect_value.hpp"

namespace framework {

const Dynamic* Dynamic::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

bool operator==(const Dynamic& a, const Dynamic& b) {
  if (a.type_path != b.type_path || a.kind != b.kind) return false;
  switch (a.kind) {
    case Dynamic::Kind::Bool:
      return a.boolean == b.boolean;
    case Dynamic::Kind::F32:
    case Dynamic::Kind::F64:
      return a.number == b.number;
    case Dynamic::Kind::I64:
      return a.i64 == b.i64;
    case Dynamic::Kind::U64:
      return a.u64 == b.u64;
    case Dynamic::Kind::String:
    case Dynamic::Kind::Enum:
      return a.text == b.text;
    case Dynamic::Kind::Struct:
    case Dynamic::Kind::TupleStruct:
    case Dynamic::Kind::List:
      return a.fields == b.fields;
  }
  return false;
}

}  // namespace framework
