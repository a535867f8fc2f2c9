/* Pieces of graph file text (format 0.6.0) for the C tests: a node, its pins and an edge. */
#ifndef CAPI_GRAPH_TEXT_H
#define CAPI_GRAPH_TEXT_H

#define NODE(id, type, ins, outs)                                                                 \
  "{\"NodeAdd\":{\"id\":\"" id "\",\"type\":\"" type "\",\"position\":[0.0,0.0],\"inputs\":[" ins \
  "],\"outputs\":[" outs "]}}"
#define FLOW(id) "{\"id\":\"" id "\",\"label\":\"" id "\",\"valueType\":\"flow\"}"
#define F64(id) "{\"id\":\"" id "\",\"label\":\"" id "\",\"valueType\":\"f64\"}"
#define EDGE(s, sh, t, th)                                                               \
  "{\"ConnectionAdd\":{\"source\":\"" s "\",\"sourceHandle\":\"" sh "\",\"target\":\"" t \
  "\",\"targetHandle\":\"" th "\"}}"
#define GRAPH(ops) "{\"vastrelVersion\":\"0.6.0\",\"operations\":[" ops "]}"

#endif
