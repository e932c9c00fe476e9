"""The pure-Python record class: the same semantics as c_sdk.TickLikeDict2
(one `data` slot, reads through data.get, writes through item assignment,
`data` itself kept in the slot, read-write properties)."""


class TickLikeDict2(object):
    __slots__ = ["data"]

    def __init__(self, data):
        self.data = data

    def __getitem__(self, item):
        return self.data.get(item)

    def __setitem__(self, item, value):
        self.data[item] = value

    def __getattr__(self, item):
        return self.data.get(item)

    def __setattr__(self, item, value):
        if item != "data":
            self.data[item] = value
        else:
            super(TickLikeDict2, self).__setattr__(item, value)

    def __str__(self):
        return self.data.__str__()

    def __repr__(self):
        return self.data.__repr__()


def _prop(key):
    def getter(self):
        return self.data.get(key)

    def setter(self, value):
        self.data[key] = value

    getter.__qualname__ = setter.__qualname__ = "TickLikeDict2." + key
    return property(getter, setter)


for _key in ("quotes", "symbol", "created_at", "price", "open", "high", "low", "cum_volume", "cum_amount",
             "cum_position", "last_amount", "last_volume", "trade_type", "receive_local_time"):
    setattr(TickLikeDict2, _key, _prop(_key))
del _key
