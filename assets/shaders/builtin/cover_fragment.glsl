flat in uint v_item;
layout(location = 0) out uint o_item;
void main() { o_item = v_item; }
