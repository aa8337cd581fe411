#!/usr/bin/env python3
"""Sparkplug B on an MQTT broker, seen from outside the gateway.

watch:   subscribes and writes every message, decoded with the Python code
         protoc made from the gateway's schema, one JSON object a line
         (--brief: one readable line a message, for people).
command: sends an NCMD or DCMD built the same way.

The decoding here is independent of the gateway's own: the tests check the
gateway against it, and the demo shows what a host would see.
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


def load_schema(directory):
    sys.path.insert(0, directory)
    import sparkplug_b_pb2  # noqa: E402 (made at build time)
    return sparkplug_b_pb2


def plain(holder, datatype):
    """The value a metric, property or parameter holds, as JSON."""
    if holder.HasField("is_null") and holder.is_null:
        return None
    kind = holder.WhichOneof("value")
    if kind is None:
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


def decode(schema, data):
    payload = schema.Payload()
    payload.ParseFromString(data)
    out = {"timestamp": payload.timestamp if payload.HasField("timestamp")
           else None,
           "seq": payload.seq if payload.HasField("seq") else None,
           "metrics": []}
    for m in payload.metrics:
        datatype = m.datatype if m.HasField("datatype") else None
        metric = {
            "name": m.name if m.HasField("name") else None,
            "alias": m.alias if m.HasField("alias") else None,
            "timestamp": m.timestamp if m.HasField("timestamp") else None,
            "datatype": datatype,
            "is_null": m.is_null,
            "value": plain(m, datatype),
            "properties": {},
        }
        if m.HasField("properties"):
            for key, value in zip(m.properties.keys, m.properties.values):
                metric["properties"][key] = plain(value, value.type)
        out["metrics"].append(metric)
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
    return " ".join(parts)


def watch(args, schema):
    out = open(args.out, "a", buffering=1) if args.out else sys.stdout
    client = mqtt.Client(client_id=args.client_id or "",
                         clean_session=not args.client_id)
    client.reconnect_delay_set(1, 2)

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
                thing["payload"] = decode(schema, msg.payload)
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
