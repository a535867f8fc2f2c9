#include "exec_graph_runner/catalogue/builtin_macros.hpp"

#include <fmt/format.h>

#include "exec_graph_toolbox/load_graph.hpp"

namespace exec_graph_runner::catalogue {

namespace tb = exec_graph_toolbox;

namespace {

constexpr std::string_view kAssert = R"json({
  "metadata": {
    "type": "flow/assert",
    "category": "Utilities/Flow Control",
    "label": "Assert",
    "helpText": "Assert that Condition is true at runtime, throw an error if it isn't."
  },
  "nodes": [
    {
      "id": "a5e70001-0b1c-4d2e-8f30-000000000001",
      "type": "flow/branch",
      "spec": {
        "inputs": [{"name": "flow", "valueType": "flow"}, {"name": "Condition", "valueType": "boolean"}],
        "outputs": [{"name": "True", "valueType": "flow"}, {"name": "False", "valueType": "flow"}]
      },
      "metadata": {"positionX": "492", "positionY": "217"},
      "parameters": {
        "Condition": {"link": {"nodeId": "a5e70001-0b1c-4d2e-8f30-000000000004", "socket": "Condition"}}
      },
      "flows": {
        "True": {"nodeId": "a5e70001-0b1c-4d2e-8f30-000000000003", "socket": "flow"},
        "False": {"nodeId": "a5e70001-0b1c-4d2e-8f30-000000000002", "socket": "flow"}
      }
    },
    {
      "id": "a5e70001-0b1c-4d2e-8f30-000000000002",
      "type": "flow/throw",
      "spec": {
        "inputs": [{"name": "flow", "valueType": "flow"}, {"name": "Error", "valueType": "string"}],
        "outputs": []
      },
      "metadata": {"positionX": "728", "positionY": "351"},
      "parameters": {
        "Error": {"link": {"nodeId": "a5e70001-0b1c-4d2e-8f30-000000000004", "socket": "Message"}}
      }
    },
    {
      "id": "a5e70001-0b1c-4d2e-8f30-000000000003",
      "type": "macro/exit",
      "spec": {"inputs": [{"name": "flow", "valueType": "flow"}], "outputs": []},
      "metadata": {"positionX": "731", "positionY": "217"},
      "configuration": {"userDefinedInputs": [{"name": "flow", "valueType": "flow"}]}
    },
    {
      "id": "a5e70001-0b1c-4d2e-8f30-000000000004",
      "type": "macro/entry",
      "spec": {
        "inputs": [],
        "outputs": [
          {"name": "flow", "valueType": "flow"},
          {"name": "Condition", "valueType": "boolean"},
          {"name": "Message", "valueType": "string"}
        ]
      },
      "metadata": {"positionX": "312", "positionY": "217"},
      "flows": {"flow": {"nodeId": "a5e70001-0b1c-4d2e-8f30-000000000001", "socket": "flow"}},
      "configuration": {
        "userDefinedOutputs": [
          {"name": "flow", "valueType": "flow"},
          {"name": "Condition", "valueType": "boolean", "helpText": ""},
          {"name": "Message", "valueType": "string", "helpText": "Error message to throw if condition is false."}
        ]
      }
    }
  ]
})json";

// `flow/assert/equal` and `flow/assert/not_equal` differ only in the comparison node and the
// separator; @TYPE@, @LABEL@, @HELP@, @COMPARE@, @SEP@ and @ID@ are filled in below.
constexpr std::string_view kAssertCompareTemplate = R"json({
  "metadata": {
    "type": "@TYPE@",
    "category": "Utilities/Flow Control",
    "label": "@LABEL@",
    "helpText": "@HELP@"
  },
  "nodes": [
    {
      "id": "@ID@-0b1c-4d2e-8f30-000000000001",
      "type": "convert/to_string",
      "spec": {
        "inputs": [{"name": "Value", "valueType": "wildcard"}],
        "outputs": [{"name": "Result", "valueType": "string"}]
      },
      "metadata": {"positionX": "356", "positionY": "554"},
      "parameters": {
        "Value": {"link": {"nodeId": "@ID@-0b1c-4d2e-8f30-000000000008", "socket": "Expected"}}
      }
    },
    {
      "id": "@ID@-0b1c-4d2e-8f30-000000000002",
      "type": "convert/to_string",
      "spec": {
        "inputs": [{"name": "Value", "valueType": "wildcard"}],
        "outputs": [{"name": "Result", "valueType": "string"}]
      },
      "metadata": {"positionX": "356", "positionY": "467"},
      "parameters": {
        "Value": {"link": {"nodeId": "@ID@-0b1c-4d2e-8f30-000000000008", "socket": "Actual"}}
      }
    },
    {
      "id": "@ID@-0b1c-4d2e-8f30-000000000003",
      "type": "string/concat",
      "spec": {
        "inputs": [
          {"name": "A", "valueType": "string"},
          {"name": "B", "valueType": "string"},
          {"name": "C", "valueType": "string"},
          {"name": "D", "valueType": "string"},
          {"name": "E", "valueType": "string"}
        ],
        "outputs": [{"name": "Result", "valueType": "string"}]
      },
      "metadata": {"positionX": "549", "positionY": "395"},
      "parameters": {
        "A": {"link": {"nodeId": "@ID@-0b1c-4d2e-8f30-000000000008", "socket": "Message"}},
        "B": {"value": ": "},
        "C": {"link": {"nodeId": "@ID@-0b1c-4d2e-8f30-000000000002", "socket": "Result"}},
        "D": {"value": "@SEP@"},
        "E": {"link": {"nodeId": "@ID@-0b1c-4d2e-8f30-000000000001", "socket": "Result"}}
      },
      "configuration": {"numSockets": 3}
    },
    {
      "id": "@ID@-0b1c-4d2e-8f30-000000000004",
      "type": "flow/throw",
      "spec": {
        "inputs": [{"name": "flow", "valueType": "flow"}, {"name": "Error", "valueType": "string"}],
        "outputs": []
      },
      "metadata": {"positionX": "758", "positionY": "339"},
      "parameters": {
        "Error": {"link": {"nodeId": "@ID@-0b1c-4d2e-8f30-000000000003", "socket": "Result"}}
      }
    },
    {
      "id": "@ID@-0b1c-4d2e-8f30-000000000005",
      "type": "flow/branch",
      "spec": {
        "inputs": [{"name": "flow", "valueType": "flow"}, {"name": "Condition", "valueType": "boolean"}],
        "outputs": [{"name": "True", "valueType": "flow"}, {"name": "False", "valueType": "flow"}]
      },
      "metadata": {"positionX": "500", "positionY": "239"},
      "parameters": {
        "Condition": {"link": {"nodeId": "@ID@-0b1c-4d2e-8f30-000000000006", "socket": "Result"}}
      },
      "flows": {
        "True": {"nodeId": "@ID@-0b1c-4d2e-8f30-000000000007", "socket": "flow"},
        "False": {"nodeId": "@ID@-0b1c-4d2e-8f30-000000000004", "socket": "flow"}
      }
    },
    {
      "id": "@ID@-0b1c-4d2e-8f30-000000000006",
      "type": "@COMPARE@",
      "spec": {
        "inputs": [{"name": "A", "valueType": "wildcard"}, {"name": "B", "valueType": "wildcard"}],
        "outputs": [{"name": "Result", "valueType": "boolean"}]
      },
      "metadata": {"positionX": "336", "positionY": "274"},
      "parameters": {
        "A": {"link": {"nodeId": "@ID@-0b1c-4d2e-8f30-000000000008", "socket": "Actual"}},
        "B": {"link": {"nodeId": "@ID@-0b1c-4d2e-8f30-000000000008", "socket": "Expected"}}
      }
    },
    {
      "id": "@ID@-0b1c-4d2e-8f30-000000000007",
      "type": "macro/exit",
      "spec": {"inputs": [{"name": "flow", "valueType": "flow"}], "outputs": []},
      "metadata": {"positionX": "763", "positionY": "238"},
      "configuration": {"userDefinedInputs": [{"name": "flow", "valueType": "flow"}]}
    },
    {
      "id": "@ID@-0b1c-4d2e-8f30-000000000008",
      "type": "macro/entry",
      "spec": {
        "inputs": [],
        "outputs": [
          {"name": "flow", "valueType": "flow"},
          {"name": "Actual", "valueType": "wildcard"},
          {"name": "Expected", "valueType": "wildcard"},
          {"name": "Message", "valueType": "string"}
        ]
      },
      "metadata": {"positionX": "139", "positionY": "239"},
      "flows": {"flow": {"nodeId": "@ID@-0b1c-4d2e-8f30-000000000005", "socket": "flow"}},
      "configuration": {
        "userDefinedOutputs": [
          {"name": "flow", "valueType": "flow"},
          {"name": "Actual", "valueType": "wildcard", "helpText": "Actual value."},
          {"name": "Expected", "valueType": "wildcard", "helpText": "Expected value."},
          {"name": "Message", "valueType": "string", "helpText": "Additional error context."}
        ]
      }
    }
  ]
})json";

constexpr std::string_view kForLoop = R"json({
  "metadata": {
    "type": "flow/for_loop",
    "category": "Utilities/Flow Control",
    "label": "For Loop",
    "helpText": "Executes Loop Body for each index from First to Last (inclusive)."
  },
  "nodes": [
    {
      "id": "f0700001-0b1c-4d2e-8f30-000000000001",
      "type": "math/integer/add",
      "spec": {
        "inputs": [{"name": "A", "valueType": "integer"}, {"name": "B", "valueType": "integer"}],
        "outputs": [{"name": "Result", "valueType": "integer"}]
      },
      "metadata": {"positionX": "253", "positionY": "444"},
      "parameters": {
        "A": {"link": {"nodeId": "f0700001-0b1c-4d2e-8f30-000000000006", "socket": "index"}},
        "B": {"value": "1"}
      }
    },
    {
      "id": "f0700001-0b1c-4d2e-8f30-000000000002",
      "type": "variable/set/local",
      "spec": {
        "inputs": [
          {"name": "flow", "valueType": "flow"},
          {"name": "var_name", "valueType": "string"},
          {"name": "index", "valueType": "integer"}
        ],
        "outputs": [{"name": "flow", "valueType": "flow"}]
      },
      "metadata": {"positionX": "443", "positionY": "407"},
      "parameters": {
        "var_name": {"value": "index"},
        "index": {"link": {"nodeId": "f0700001-0b1c-4d2e-8f30-000000000001", "socket": "Result"}}
      },
      "flows": {"flow": {"nodeId": "f0700001-0b1c-4d2e-8f30-000000000005", "socket": "flow"}},
      "configuration": {"variableName": "index", "socketType": "integer"}
    },
    {
      "id": "f0700001-0b1c-4d2e-8f30-000000000003",
      "type": "macro/exit",
      "spec": {
        "inputs": [
          {"name": "Loop Body", "valueType": "flow"},
          {"name": "Index", "valueType": "integer"},
          {"name": "Completed", "valueType": "flow"}
        ],
        "outputs": []
      },
      "metadata": {"positionX": "721", "positionY": "161"},
      "parameters": {
        "name": {"value": ""},
        "Index": {"link": {"nodeId": "f0700001-0b1c-4d2e-8f30-000000000006", "socket": "index"}}
      },
      "configuration": {
        "userDefinedInputs": [
          {"name": "Loop Body", "valueType": "flow", "helpText": "Triggered for each iteration."},
          {"name": "Index", "valueType": "integer", "helpText": "Current index."},
          {"name": "Completed", "valueType": "flow", "helpText": "Triggered when the loop is finished."}
        ]
      }
    },
    {
      "id": "f0700001-0b1c-4d2e-8f30-000000000004",
      "type": "flow/sequence",
      "spec": {
        "inputs": [{"name": "flow", "valueType": "flow"}],
        "outputs": [{"name": "Then 0", "valueType": "flow"}, {"name": "Then 1", "valueType": "flow"}]
      },
      "metadata": {"positionX": "533", "positionY": "162"},
      "flows": {
        "Then 0": {"nodeId": "f0700001-0b1c-4d2e-8f30-000000000003", "socket": "Loop Body"},
        "Then 1": {"nodeId": "f0700001-0b1c-4d2e-8f30-000000000002", "socket": "flow"}
      }
    },
    {
      "id": "f0700001-0b1c-4d2e-8f30-000000000005",
      "type": "flow/branch",
      "spec": {
        "inputs": [{"name": "flow", "valueType": "flow"}, {"name": "Condition", "valueType": "boolean"}],
        "outputs": [{"name": "True", "valueType": "flow"}, {"name": "False", "valueType": "flow"}]
      },
      "metadata": {"positionX": "316", "positionY": "163"},
      "parameters": {
        "Condition": {"link": {"nodeId": "f0700001-0b1c-4d2e-8f30-000000000007", "socket": "Result"}}
      },
      "flows": {
        "True": {"nodeId": "f0700001-0b1c-4d2e-8f30-000000000004", "socket": "flow"},
        "False": {"nodeId": "f0700001-0b1c-4d2e-8f30-000000000003", "socket": "Completed"}
      }
    },
    {
      "id": "f0700001-0b1c-4d2e-8f30-000000000006",
      "type": "variable/get/local",
      "spec": {
        "inputs": [{"name": "var_name", "valueType": "string"}],
        "outputs": [{"name": "index", "valueType": "integer"}]
      },
      "metadata": {"positionX": "-82", "positionY": "401"},
      "parameters": {"var_name": {"value": "index"}},
      "configuration": {"variableName": "index", "socketType": "integer"}
    },
    {
      "id": "f0700001-0b1c-4d2e-8f30-000000000007",
      "type": "compare/less_equal",
      "spec": {
        "inputs": [{"name": "A", "valueType": "integer"}, {"name": "B", "valueType": "integer"}],
        "outputs": [{"name": "Result", "valueType": "boolean"}]
      },
      "metadata": {"positionX": "110", "positionY": "311"},
      "parameters": {
        "A": {"link": {"nodeId": "f0700001-0b1c-4d2e-8f30-000000000006", "socket": "index"}},
        "B": {"link": {"nodeId": "f0700001-0b1c-4d2e-8f30-000000000009", "socket": "Last Index"}}
      },
      "configuration": {"socketType": "integer"}
    },
    {
      "id": "f0700001-0b1c-4d2e-8f30-000000000008",
      "type": "variable/set/local",
      "spec": {
        "inputs": [
          {"name": "flow", "valueType": "flow"},
          {"name": "var_name", "valueType": "string"},
          {"name": "index", "valueType": "integer"}
        ],
        "outputs": [{"name": "flow", "valueType": "flow"}]
      },
      "metadata": {"positionX": "109", "positionY": "164"},
      "parameters": {
        "var_name": {"value": "index"},
        "index": {"link": {"nodeId": "f0700001-0b1c-4d2e-8f30-000000000009", "socket": "First Index"}}
      },
      "flows": {"flow": {"nodeId": "f0700001-0b1c-4d2e-8f30-000000000005", "socket": "flow"}},
      "configuration": {"variableName": "index", "socketType": "integer"}
    },
    {
      "id": "f0700001-0b1c-4d2e-8f30-000000000009",
      "type": "macro/entry",
      "spec": {
        "inputs": [],
        "outputs": [
          {"name": "flow", "valueType": "flow"},
          {"name": "First Index", "valueType": "integer"},
          {"name": "Last Index", "valueType": "integer"}
        ]
      },
      "metadata": {"positionX": "-87", "positionY": "163"},
      "flows": {"flow": {"nodeId": "f0700001-0b1c-4d2e-8f30-000000000008", "socket": "flow"}},
      "configuration": {
        "userDefinedOutputs": [
          {"name": "flow", "valueType": "flow"},
          {"name": "First Index", "valueType": "integer"},
          {"name": "Last Index", "valueType": "integer"}
        ]
      }
    }
  ]
})json";

constexpr std::string_view kForLoopBreak = R"json({
  "metadata": {
    "type": "flow/for_loop_break",
    "category": "Utilities/Flow Control",
    "label": "For Loop With Break",
    "helpText": "Executes Loop Body for each index from First to Last (inclusive). If execution goes to break, the loop will exit without executing the remaining indices."
  },
  "nodes": [
    {
      "id": "f0b20001-0b1c-4d2e-8f30-000000000001",
      "type": "flow/branch",
      "spec": {
        "inputs": [{"name": "flow", "valueType": "flow"}, {"name": "Condition", "valueType": "boolean"}],
        "outputs": [{"name": "True", "valueType": "flow"}, {"name": "False", "valueType": "flow"}]
      },
      "metadata": {"positionX": "664", "positionY": "346"},
      "parameters": {
        "Condition": {"link": {"nodeId": "f0b20001-0b1c-4d2e-8f30-000000000003", "socket": "Result"}}
      },
      "flows": {
        "True": {"nodeId": "f0b20001-0b1c-4d2e-8f30-000000000008", "socket": "flow"},
        "False": {"nodeId": "f0b20001-0b1c-4d2e-8f30-000000000009", "socket": "Completed"}
      }
    },
    {
      "id": "f0b20001-0b1c-4d2e-8f30-000000000002",
      "type": "logic/boolean/and",
      "spec": {
        "inputs": [{"name": "A", "valueType": "boolean"}, {"name": "B", "valueType": "boolean"}],
        "outputs": [{"name": "Result", "valueType": "boolean"}]
      },
      "metadata": {"positionX": "275", "positionY": "297"},
      "parameters": {
        "A": {"link": {"nodeId": "f0b20001-0b1c-4d2e-8f30-000000000013", "socket": "Result"}},
        "B": {"link": {"nodeId": "f0b20001-0b1c-4d2e-8f30-000000000003", "socket": "Result"}}
      }
    },
    {
      "id": "f0b20001-0b1c-4d2e-8f30-000000000003",
      "type": "logic/boolean/not",
      "spec": {
        "inputs": [{"name": "A", "valueType": "boolean"}],
        "outputs": [{"name": "Result", "valueType": "boolean"}]
      },
      "metadata": {"positionX": "-23", "positionY": "527"},
      "parameters": {
        "A": {"link": {"nodeId": "f0b20001-0b1c-4d2e-8f30-000000000004", "socket": "break"}}
      }
    },
    {
      "id": "f0b20001-0b1c-4d2e-8f30-000000000004",
      "type": "variable/get/local",
      "spec": {
        "inputs": [{"name": "var_name", "valueType": "string"}],
        "outputs": [{"name": "break", "valueType": "boolean"}]
      },
      "metadata": {"positionX": "-175", "positionY": "526"},
      "parameters": {"var_name": {"value": "break"}},
      "configuration": {"variableName": "break", "socketType": "boolean"}
    },
    {
      "id": "f0b20001-0b1c-4d2e-8f30-000000000005",
      "type": "variable/set/local",
      "spec": {
        "inputs": [
          {"name": "flow", "valueType": "flow"},
          {"name": "var_name", "valueType": "string"},
          {"name": "break", "valueType": "boolean"}
        ],
        "outputs": [{"name": "flow", "valueType": "flow"}]
      },
      "metadata": {"positionX": "-65", "positionY": "133"},
      "parameters": {"var_name": {"value": "break"}, "break": {"value": false}},
      "flows": {"flow": {"nodeId": "f0b20001-0b1c-4d2e-8f30-000000000014", "socket": "flow"}},
      "configuration": {"variableName": "break", "socketType": "boolean"}
    },
    {
      "id": "f0b20001-0b1c-4d2e-8f30-000000000006",
      "type": "variable/set/local",
      "spec": {
        "inputs": [
          {"name": "flow", "valueType": "flow"},
          {"name": "var_name", "valueType": "string"},
          {"name": "break", "valueType": "boolean"}
        ],
        "outputs": [{"name": "flow", "valueType": "flow"}]
      },
      "metadata": {"positionX": "-74", "positionY": "277"},
      "parameters": {"var_name": {"value": "break"}, "break": {"value": true}},
      "configuration": {"socketType": "boolean", "variableName": "break"}
    },
    {
      "id": "f0b20001-0b1c-4d2e-8f30-000000000007",
      "type": "math/integer/add",
      "spec": {
        "inputs": [{"name": "A", "valueType": "integer"}, {"name": "B", "valueType": "integer"}],
        "outputs": [{"name": "Result", "valueType": "integer"}]
      },
      "metadata": {"positionX": "249", "positionY": "498"},
      "parameters": {
        "A": {"link": {"nodeId": "f0b20001-0b1c-4d2e-8f30-000000000012", "socket": "index"}},
        "B": {"value": "1"}
      }
    },
    {
      "id": "f0b20001-0b1c-4d2e-8f30-000000000008",
      "type": "variable/set/local",
      "spec": {
        "inputs": [
          {"name": "flow", "valueType": "flow"},
          {"name": "var_name", "valueType": "string"},
          {"name": "index", "valueType": "integer"}
        ],
        "outputs": [{"name": "flow", "valueType": "flow"}]
      },
      "metadata": {"positionX": "604", "positionY": "508"},
      "parameters": {
        "var_name": {"value": "index"},
        "index": {"link": {"nodeId": "f0b20001-0b1c-4d2e-8f30-000000000007", "socket": "Result"}}
      },
      "flows": {"flow": {"nodeId": "f0b20001-0b1c-4d2e-8f30-000000000011", "socket": "flow"}},
      "configuration": {"variableName": "index", "socketType": "integer"}
    },
    {
      "id": "f0b20001-0b1c-4d2e-8f30-000000000009",
      "type": "macro/exit",
      "spec": {
        "inputs": [
          {"name": "Loop Body", "valueType": "flow"},
          {"name": "Index", "valueType": "integer"},
          {"name": "Completed", "valueType": "flow"}
        ],
        "outputs": []
      },
      "metadata": {"positionX": "889", "positionY": "163"},
      "parameters": {
        "name": {"value": ""},
        "Index": {"link": {"nodeId": "f0b20001-0b1c-4d2e-8f30-000000000012", "socket": "index"}}
      },
      "configuration": {
        "userDefinedInputs": [
          {"name": "Loop Body", "valueType": "flow", "helpText": "Triggered for each iteration."},
          {"name": "Index", "valueType": "integer", "helpText": "Current index."},
          {"name": "Completed", "valueType": "flow", "helpText": "Triggered when the loop is finished."}
        ]
      }
    },
    {
      "id": "f0b20001-0b1c-4d2e-8f30-000000000010",
      "type": "flow/sequence",
      "spec": {
        "inputs": [{"name": "flow", "valueType": "flow"}],
        "outputs": [{"name": "Then 0", "valueType": "flow"}, {"name": "Then 1", "valueType": "flow"}]
      },
      "metadata": {"positionX": "701", "positionY": "164"},
      "flows": {
        "Then 0": {"nodeId": "f0b20001-0b1c-4d2e-8f30-000000000009", "socket": "Loop Body"},
        "Then 1": {"nodeId": "f0b20001-0b1c-4d2e-8f30-000000000001", "socket": "flow"}
      }
    },
    {
      "id": "f0b20001-0b1c-4d2e-8f30-000000000011",
      "type": "flow/branch",
      "spec": {
        "inputs": [{"name": "flow", "valueType": "flow"}, {"name": "Condition", "valueType": "boolean"}],
        "outputs": [{"name": "True", "valueType": "flow"}, {"name": "False", "valueType": "flow"}]
      },
      "metadata": {"positionX": "447", "positionY": "170"},
      "parameters": {
        "Condition": {"link": {"nodeId": "f0b20001-0b1c-4d2e-8f30-000000000002", "socket": "Result"}}
      },
      "flows": {
        "True": {"nodeId": "f0b20001-0b1c-4d2e-8f30-000000000010", "socket": "flow"},
        "False": {"nodeId": "f0b20001-0b1c-4d2e-8f30-000000000009", "socket": "Completed"}
      }
    },
    {
      "id": "f0b20001-0b1c-4d2e-8f30-000000000012",
      "type": "variable/get/local",
      "spec": {
        "inputs": [{"name": "var_name", "valueType": "string"}],
        "outputs": [{"name": "index", "valueType": "integer"}]
      },
      "metadata": {"positionX": "-230", "positionY": "410"},
      "parameters": {"var_name": {"value": "index"}},
      "configuration": {"variableName": "index", "socketType": "integer"}
    },
    {
      "id": "f0b20001-0b1c-4d2e-8f30-000000000013",
      "type": "compare/less_equal",
      "spec": {
        "inputs": [{"name": "A", "valueType": "integer"}, {"name": "B", "valueType": "integer"}],
        "outputs": [{"name": "Result", "valueType": "boolean"}]
      },
      "metadata": {"positionX": "110", "positionY": "311"},
      "parameters": {
        "A": {"link": {"nodeId": "f0b20001-0b1c-4d2e-8f30-000000000012", "socket": "index"}},
        "B": {"link": {"nodeId": "f0b20001-0b1c-4d2e-8f30-000000000015", "socket": "Last Index"}}
      },
      "configuration": {"socketType": "integer"}
    },
    {
      "id": "f0b20001-0b1c-4d2e-8f30-000000000014",
      "type": "variable/set/local",
      "spec": {
        "inputs": [
          {"name": "flow", "valueType": "flow"},
          {"name": "var_name", "valueType": "string"},
          {"name": "index", "valueType": "integer"}
        ],
        "outputs": [{"name": "flow", "valueType": "flow"}]
      },
      "metadata": {"positionX": "109", "positionY": "164"},
      "parameters": {
        "var_name": {"value": "index"},
        "index": {"link": {"nodeId": "f0b20001-0b1c-4d2e-8f30-000000000015", "socket": "First Index"}}
      },
      "flows": {"flow": {"nodeId": "f0b20001-0b1c-4d2e-8f30-000000000011", "socket": "flow"}},
      "configuration": {"variableName": "index", "socketType": "integer"}
    },
    {
      "id": "f0b20001-0b1c-4d2e-8f30-000000000015",
      "type": "macro/entry",
      "spec": {
        "inputs": [],
        "outputs": [
          {"name": "flow", "valueType": "flow"},
          {"name": "First Index", "valueType": "integer"},
          {"name": "Last Index", "valueType": "integer"},
          {"name": "Break", "valueType": "flow"}
        ]
      },
      "metadata": {"positionX": "-239", "positionY": "163"},
      "flows": {
        "flow": {"nodeId": "f0b20001-0b1c-4d2e-8f30-000000000005", "socket": "flow"},
        "Break": {"nodeId": "f0b20001-0b1c-4d2e-8f30-000000000006", "socket": "flow"}
      },
      "configuration": {
        "userDefinedOutputs": [
          {"name": "flow", "valueType": "flow"},
          {"name": "First Index", "valueType": "integer"},
          {"name": "Last Index", "valueType": "integer"},
          {"name": "Break", "valueType": "flow", "helpText": "If Break is triggered, the loop is stopped without executing the remaining indices."}
        ]
      }
    }
  ]
})json";

std::string fill(std::string text, std::string_view key, std::string_view value) {
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), value);
    at += value.size();
  }
  return text;
}

std::string assert_compare_document(std::string_view type, std::string_view label,
                                    std::string_view help, std::string_view compare,
                                    std::string_view separator, std::string_view id_prefix) {
  std::string text(kAssertCompareTemplate);
  text = fill(std::move(text), "@TYPE@", type);
  text = fill(std::move(text), "@LABEL@", label);
  text = fill(std::move(text), "@HELP@", help);
  text = fill(std::move(text), "@COMPARE@", compare);
  text = fill(std::move(text), "@SEP@", separator);
  return fill(std::move(text), "@ID@", id_prefix);
}

}  // namespace

const std::array<BuiltinMacro, 5>& builtin_macros() {
  static const std::string assert_equal = assert_compare_document(
      "flow/assert/equal", "== (Assert)",
      "Assert that two values are equal at runtime, throw an error if they aren't.",
      "compare/equal", " == ", "a5e70002");
  static const std::string assert_not_equal = assert_compare_document(
      "flow/assert/not_equal", "!= (Assert)",
      "Assert that two values are not equal at runtime, throw an error if they are.",
      "compare/not_equal", " != ", "a5e70003");
  static const std::array<BuiltinMacro, 5> macros = {{
      {"flow/assert", kAssert},
      {"flow/assert/equal", assert_equal},
      {"flow/assert/not_equal", assert_not_equal},
      {"flow/for_loop", kForLoop},
      {"flow/for_loop_break", kForLoopBreak},
  }};
  return macros;
}

void register_builtin_macros(const SharedRegistry& registry) {
  for (const BuiltinMacro& macro : builtin_macros()) {
    Result<tb::CanonicalGraph> graph = tb::load_graph_json(macro.document);
    if (!graph) {
      tb::invariant_failed(
          fmt::format("built-in macro `{}` does not load: {}", macro.type, graph.error().message));
    }
    Result<RegistryWriteGuard> guard = registry.write();
    if (!guard) tb::invariant_failed(guard.error().message);
    if (Result<void> added = guard->get().register_macro(std::move(*graph)); !added) {
      tb::invariant_failed(
          fmt::format("built-in macro `{}` was refused: {}", macro.type, added.error().message));
    }
  }
}

}  // namespace exec_graph_runner::catalogue
