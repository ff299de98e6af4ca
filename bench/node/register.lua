-- wrk script: every request registers a new account (one-step
-- m.login.dummy). Names are "<run>t<thread>n<count>", the run tag given
-- after "--" on the wrk command line, so that runs never collide.
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("tid", threads)
end

local run, count = "r", 0

function init(args)
  run = args[1] or "r"
end

function request()
  count = count + 1
  local body = string.format(
    '{"username":"%st%dn%d","password":"bench-password-%d","auth":{"type":"m.login.dummy"}}',
    run, tid, count, count)
  return wrk.format("POST", "/_matrix/client/r0/register", {["Content-Type"] = "application/json"}, body)
end
