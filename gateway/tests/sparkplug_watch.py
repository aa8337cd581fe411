#!/usr/bin/env python3
"""Sparkplug B on an MQTT broker, seen from outside the gateway.

watch:   subscribes and writes every message, decoded with the Python code
         protoc made from the gateway's schema, one JSON object a line
         (--brief: one readable line a message, for people).
command: sends an NCMD or DCMD built the same way.

The decoding here is independent of the gateway's own: the tests check the
gateway against it, and the demo shows what a host would see. It reads a
value as a host does, from the one field its datatype names (a metric's
from its birth when the data leaves it out); whatever a host would misread
is listed in the message's "faults".
"""
import argparse
import json
import sys
import time

import paho.mqtt.client as mqtt

TYPES = {
    "Int8": 1, "Int16": 2, "Int32": 3, "Int64": 4, "UInt8": 5, "UInt16": 6,
    "UInt32": 7, "UInt64": 8, "Float": 9, "Double": 10, "Boolean": 11,
    "String": 12,
}
SIGNED = {1: 8, 2: 16, 3: 32, 4: 64}
# The field each datatype's value travels in.
FIELDS = {
    1: "int_value", 2: "int_value", 3: "int_value", 5: "int_value",
    6: "int_value", 7: "int_value",
    4: "long_value", 8: "long_value", 13: "long_value",
    9: "float_value", 10: "double_value", 11: "boolean_value",
    12: "string_value", 14: "string_value", 15: "string_value",
    16: "dataset_value", 17: "bytes_value", 18: "bytes_value",
    19: "template_value", 20: "propertyset_value", 21: "propertysets_value",
}


def load_schema(directory):
    sys.path.insert(0, directory)
    import sparkplug_b_pb2  # noqa: E402 (made at build time)
    return sparkplug_b_pb2


def plain(holder, datatype, what, faults):
    """The value a metric or property holds, as JSON, read from the field
    its datatype names; a mismatch is a fault and reads as null."""
    kind = holder.WhichOneof("value")
    if holder.HasField("is_null") and holder.is_null:
        if kind is not None:
            faults.append("%s: null but holds %s" % (what, kind))
        return None
    if datatype not in FIELDS:
        faults.append("%s: datatype %s unknown" % (what, datatype))
        return None
    if kind != FIELDS[datatype]:
        faults.append("%s: datatype %d in %s, not %s" %
                      (what, datatype, kind, FIELDS[datatype]))
        return None
    value = getattr(holder, kind)
    bits = SIGNED.get(datatype)
    if kind in ("int_value", "long_value") and bits:
        value &= (1 << bits) - 1
        if value >= 1 << (bits - 1):
            value -= 1 << bits
    if kind == "bytes_value":
        return value.hex()
    if kind in ("dataset_value", "template_value", "extension_value",
                "propertyset_value", "propertysets_value"):
        return "<" + kind + ">"
    return value


def topic_parts(topic):
    """(group, message type, edge node, device or None) of a node topic."""
    levels = topic.split("/")
    if len(levels) < 4 or levels[0] != "spBv1.0" or levels[1] == "STATE":
        return None
    return (levels[1], levels[2], levels[3],
            levels[4] if len(levels) > 4 else None)


class Births:
    """The datatypes the last births gave, by alias and by name, per device
    (None: the node), as a host keeps them to read data."""

    def __init__(self):
        self.types = {}

    def learn(self, parts, payload):
        group, kind, node, device = parts
        if kind == "NBIRTH":
            for key in [k for k in self.types if k[:2] == (group, node)]:
                del self.types[key]
        if kind in ("NBIRTH", "DBIRTH"):
            known = self.types.setdefault((group, node, device), {})
            for m in payload.metrics:
                if m.HasField("datatype"):
                    if m.HasField("alias"):
                        known[("alias", m.alias)] = m.datatype
                    if m.HasField("name"):
                        known[("name", m.name)] = m.datatype

    def datatype(self, parts, metric):
        if metric.HasField("datatype"):
            return metric.datatype
        group, _, node, device = parts
        known = self.types.get((group, node, device), {})
        if metric.HasField("alias"):
            return known.get(("alias", metric.alias))
        return known.get(("name", metric.name))


def decode(schema, data, topic="", births=None):
    payload = schema.Payload()
    payload.ParseFromString(data)
    parts = topic_parts(topic)
    births = births if births is not None else Births()
    if parts:
        births.learn(parts, payload)
    faults = []
    out = {"timestamp": payload.timestamp if payload.HasField("timestamp")
           else None,
           "seq": payload.seq if payload.HasField("seq") else None,
           "metrics": []}
    for m in payload.metrics:
        datatype = births.datatype(parts, m) if parts else (
            m.datatype if m.HasField("datatype") else None)
        label = m.name if m.HasField("name") else "#%d" % m.alias
        metric = {
            "name": m.name if m.HasField("name") else None,
            "alias": m.alias if m.HasField("alias") else None,
            "timestamp": m.timestamp if m.HasField("timestamp") else None,
            "datatype": m.datatype if m.HasField("datatype") else None,
            "is_null": m.is_null,
            "is_historical": m.is_historical,
            "value": plain(m, datatype, label, faults),
            "properties": {},
            "property_types": {},
        }
        if m.HasField("properties"):
            for key, value in zip(m.properties.keys, m.properties.values):
                kind = value.type if value.HasField("type") else None
                metric["properties"][key] = plain(
                    value, kind, "%s property %s" % (label, key), faults)
                metric["property_types"][key] = kind
        out["metrics"].append(metric)
    if faults:
        out["faults"] = faults
    return out


def brief(message):
    if "text" in message:
        return "%s %s" % (message["topic"], message["text"])
    if "error" in message:
        return "%s undecodable: %s" % (message["topic"], message["error"])
    p = message["payload"]
    parts = [message["topic"]]
    if p["seq"] is not None:
        parts.append("seq=%d" % p["seq"])
    for m in p["metrics"]:
        name = m["name"] if m["name"] is not None else "#%s" % m["alias"]
        text = "%s=%s" % (name, json.dumps(m["value"]))
        props = m["properties"]
        if props:
            text += " " + json.dumps(props, separators=(",", ":"))
        parts.append(text)
    if "faults" in p:
        parts.append("FAULTS: " + "; ".join(p["faults"]))
    return " ".join(parts)


def watch(args, schema):
    out = open(args.out, "a", buffering=1) if args.out else sys.stdout
    client = mqtt.Client(client_id=args.client_id or "",
                         clean_session=not args.client_id)
    client.reconnect_delay_set(1, 2)
    births = Births()

    def emit(thing):
        out.write((brief(thing) if args.brief else json.dumps(thing)) + "\n")
        out.flush()

    def on_connect(c, userdata, flags, rc):
        if rc == 0:
            c.subscribe(args.topic, qos=1)

    def on_subscribe(c, userdata, mid, granted):
        if not args.brief:
            emit({"ready": True})

    def on_message(c, userdata, msg):
        thing = {"topic": msg.topic, "retain": bool(msg.retain)}
        if "/STATE/" in msg.topic:
            thing["text"] = msg.payload.decode("utf-8", "replace")
        else:
            try:
                thing["payload"] = decode(schema, msg.payload, msg.topic,
                                          births)
            except Exception as error:  # a broken payload is news too
                thing["error"] = str(error)
        emit(thing)
        if args.count:
            args.count -= 1
            if args.count == 0:
                c.disconnect()

    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    client.connect("127.0.0.1", args.port, 30)
    client.loop_forever(retry_first_connection=True)


def command(args, schema):
    payload = schema.Payload()
    payload.timestamp = int(time.time() * 1000)
    for item in args.metric:
        # name=Type:value or #alias=Type:value
        key, typed = item.split("=", 1)
        type_name, text = typed.split(":", 1)
        m = payload.metrics.add()
        if key.startswith("#"):
            m.alias = int(key[1:])
        else:
            m.name = key
        m.timestamp = payload.timestamp
        datatype = TYPES[type_name]
        m.datatype = datatype
        if datatype == 11:
            m.boolean_value = text == "true"
        elif datatype in (9,):
            m.float_value = float(text)
        elif datatype == 10:
            m.double_value = float(text)
        elif datatype == 12:
            m.string_value = text
        elif datatype in (4, 8):
            m.long_value = int(text) & ((1 << 64) - 1)
        else:
            m.int_value = int(text) & ((1 << 32) - 1)
    client = mqtt.Client()
    client.connect("127.0.0.1", args.port, 30)
    client.loop_start()
    info = client.publish(args.topic, payload.SerializeToString(), qos=1,
                          retain=args.retain)
    info.wait_for_publish()
    client.disconnect()
    client.loop_stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--schema-dir", required=True,
                        help="where protoc put sparkplug_b_pb2.py")
    sub = parser.add_subparsers(dest="what", required=True)
    w = sub.add_parser("watch")
    w.add_argument("--topic", default="spBv1.0/#")
    w.add_argument("--out")
    w.add_argument("--brief", action="store_true")
    w.add_argument("--count", type=int, default=0,
                   help="stop after this many messages")
    w.add_argument("--client-id",
                   help="a persistent session under this id, so that "
                        "nothing is missed across a broker restart")
    c = sub.add_parser("command")
    c.add_argument("--topic", required=True)
    c.add_argument("--retain", action="store_true")
    c.add_argument("--metric", action="append", default=[],
                   help="name=Type:value or #alias=Type:value")
    args = parser.parse_args()
    schema = load_schema(args.schema_dir)
    (watch if args.what == "watch" else command)(args, schema)


if __name__ == "__main__":
    main()
