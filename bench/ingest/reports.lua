-- wrk script: POST /report bodies as the probe sends them, from NODES
-- distinct node IDs ("Node-" and eight hex digits), each thread walking its
-- own share of the nodes in turn. At the end, one line "INGEST {json}" with
-- the counts and the latency percentiles (microseconds).
local nodes = tonumber(os.getenv("QORVA_INGEST_NODES") or "100000")
local threads = tonumber(os.getenv("QORVA_INGEST_THREADS") or "1")
local pace = tonumber(os.getenv("QORVA_INGEST_DELAY_MS") or "0")
local next_id = 0

function setup(thread)
  thread:set("id", next_id)
  next_id = next_id + 1
end

function init(args)
  count = math.floor(id * nodes / threads)
  math.randomseed(1000 + id)
  wrk.headers["Content-Type"] = "application/json"
end

local function node(i)
  -- A fixed permutation of 0..nodes-1, so that IDs look unrelated.
  return string.format("Node-%08x", (i * 2654435761) % 4294967296)
end

if pace > 0 then
  -- A fixed rate per connection, for latency at a set load.
  function delay()
    return pace
  end
end

function request()
  local i = count % nodes
  count = count + 1
  local body = string.format(
    '{"node_id":"%s","cpu_usage":%.15g,"mem_usage":%.15g,"disk_usage":%.15g,' ..
    '"net_in":%d,"net_out":%d,"uptime":%d}',
    node(i), math.random() * 100, 20 + math.random() * 60, 10 + math.random() * 80,
    math.random(0, 125000000), math.random(0, 12500000), 86400 + math.random(0, 8640000))
  return wrk.format("POST", "/report", nil, body)
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    'INGEST {"requests":%d,"non2xx":%d,"connect":%d,"read":%d,"write":%d,"timeout":%d,' ..
    '"duration_us":%d,"p50_us":%d,"p99_us":%d,"max_us":%d}\n',
    summary.requests, e.status, e.connect, e.read, e.write, e.timeout, summary.duration,
    latency:percentile(50), latency:percentile(99), latency.max))
end
