"""The bar store on a real Redis server: shared entries, expiry, and a server that is not there."""

from __future__ import annotations

from datetime import date

import pytest
import redis

from fixtures.redis_server import RedisServer, free_port
from quorvane.gateway import kline_cache
from quorvane.gateway.bar_store import choice
from quorvane.gateway.bar_store.redis_backend import PREFIX, RedisBackend
from quorvane.gateway.bar_store.store import BarStore
from quorvane.gateway.bar_store.urls import without_password
from quorvane.gateway.desk import default_ledger
from quorvane.gateway.kline_cache import KlineCache, key_text
from quorvane.gateway.pacing import MemoryLedger

TODAY = date(2025, 7, 1)
KEYS = {
    "past-range": KlineCache.range_key("AAPL", "day", "none", "2025-01-01", "2025-06-01"),
    "range-ending-today": KlineCache.range_key("AAPL", "day", "none", "2025-06-01", TODAY.isoformat()),
    "count": KlineCache.count_key("AAPL", "day", "none", 3),
    "intraday": KlineCache.intraday_key("AAPL"),
}
LIVE_TTL = 60.0


@pytest.fixture
def desk(redis_url, monkeypatch):
    """Caches share the test's Redis database; returns a client to look at it."""
    monkeypatch.setattr(kline_cache, "local_today", lambda: TODAY)
    monkeypatch.setenv("KLINE_CACHE_URL", redis_url)
    monkeypatch.setenv("KLINE_CACHE_LIVE_TTL", str(LIVE_TTL))
    client = redis.Redis.from_url(redis_url)
    yield client
    client.close()


def bars(n, tag):
    return [{"close": 187.25 + i, "tag": tag} for i in range(n)]


def test_every_entry_is_shared_live_ones_under_the_live_ttl(desk):
    first = KlineCache()
    for name, key in KEYS.items():
        first.set(key, bars(3, name))
    first.flush()
    other = KlineCache()  # another process of the desk
    assert {name: other.get(key) for name, key in KEYS.items()} == {name: bars(3, name) for name in KEYS}
    expiry = {name: desk.pttl(PREFIX + key_text(key).encode()) for name, key in KEYS.items()}
    assert expiry.pop("past-range") == -1
    assert all(0 < left <= LIVE_TTL * 1000 for left in expiry.values()), expiry


def test_a_live_entry_from_the_desk_expires_with_its_redis_expiry(desk, monkeypatch):
    now = [1000.0]
    monkeypatch.setattr(KlineCache, "clock", lambda: now[0])
    first = KlineCache()
    first.set(KEYS["count"], bars(3, "count"))
    first.flush()
    desk.pexpire(PREFIX + key_text(KEYS["count"]).encode(), 5000)  # stored a while ago elsewhere
    other = KlineCache()
    other.set(KEYS["intraday"], bars(2, "mine"))  # a full live TTL ahead
    answer = other.get(KEYS["count"])
    assert answer == bars(3, "count")
    now[0] += 4.9
    assert other.get(KEYS["count"]) is answer
    now[0] += 0.2
    assert other.get(KEYS["intraday"]) is not None and other.bars == 2  # the shorter deadline went first
    desk.delete(PREFIX + key_text(KEYS["count"]).encode())  # Redis expired it by now too
    assert other.get(KEYS["count"]) is None


def test_a_live_ttl_of_zero_shares_only_past_ranges(desk, monkeypatch):
    monkeypatch.setenv("KLINE_CACHE_LIVE_TTL", "0")
    cache = KlineCache()
    for name, key in KEYS.items():
        cache.set(key, bars(3, name))
    cache.flush()
    assert desk.keys() == [PREFIX + key_text(KEYS["past-range"]).encode()]


def test_a_full_redis_refuses_new_entries_and_still_answers(desk, log_lines):
    cache = KlineCache()
    cache.set(KEYS["past-range"], bars(3, "past"))
    cache.flush()
    desk.config_set("maxmemory-policy", "noeviction")
    desk.config_set("maxmemory", "1")
    big = KlineCache.range_key("MSFT", "1m", "none", "2025-01-01", "2025-06-01")
    records = bars(10_000, "big")
    cache.set(big, records)
    cache.flush()
    other = KlineCache()
    assert cache.get(big) is records and other.get(big) is None and other.get(KEYS["past-range"]) == bars(3, "past")
    warnings = [line for line in log_lines if line.startswith("WARNING")]
    assert len(warnings) == 1 and "maxmemory" in warnings[0]


def test_redis_not_there_costs_one_warning_then_is_tried_again(tmp_path, log_lines):
    server = RedisServer(free_port())
    now = [0.0]
    store = BarStore(RedisBackend(server.url), clock=lambda: now[0])
    key = key_text(KEYS["count"])
    store.save(key, bars(3, "lost"), LIVE_TTL)
    store.flush()
    assert store.load(key) is None
    server.start(tmp_path)
    try:
        other = BarStore(RedisBackend(server.url))  # another process's
        other.save(key, bars(3, "desk"), None)
        other.flush()
        now[0] += 0.5
        assert store.load(key) is None  # still pausing: not asked
        now[0] += 0.5
        assert store.load(key) == (bars(3, "desk"), None)
        store.save(key, bars(3, "mine"), None)
        store.flush()
    finally:
        server.stop()
    lines = [line for line in log_lines if "Bar store" in line]
    assert [line.split("|")[0] for line in lines] == ["WARNING", "INFO"]
    assert "unreachable" in lines[0] and "works again" in lines[1]


@pytest.mark.parametrize(
    "url, shown",
    [
        ("redis://127.0.0.1:6379/0", "redis://127.0.0.1:6379/0"),
        ("redis://desk:s3cret@host:6379/2", "redis://desk:***@host:6379/2"),
        ("redis://:s3cret@host/0", "redis://:***@host/0"),
        ("redis://host/0?password=s3cret&db=1", "redis://host/0?password=***&db=1"),
        ("redsi://desk:s3cret@host/0", "redsi://desk:***@host/0"),
        ("redis://:s3c@ret@[::1/0", "redis://:***@[::1/0"),
    ],
    ids=["no-password", "user-and-password", "password-only", "in-the-query", "mistyped-scheme", "malformed"],
)
def test_messages_never_show_the_password(url, shown):
    assert without_password(url) == shown


@pytest.mark.parametrize(
    "url",
    [
        "redis://127.0.0.1:notaport/0",
        "redis://127.0.0.1/0?db=x",
        "redis://127.0.0.1:99999/0",
        "redis://[::1/0",
        "redsi://desk:s3cret@127.0.0.1/0",
    ],
)
def test_a_bad_url_is_one_warning_for_store_and_pacing_and_both_carry_on_alone(url, monkeypatch, log_lines):
    monkeypatch.setattr(choice, "_refused", set())
    monkeypatch.setenv("KLINE_CACHE_URL", url)
    assert KlineCache().store is None and isinstance(default_ledger(), MemoryLedger)
    assert KlineCache().store is None
    warnings = [line for line in log_lines if line.startswith("WARNING")]
    assert len(warnings) == 1 and "bars stay in memory" in warnings[0] and "s3cret" not in warnings[0]
