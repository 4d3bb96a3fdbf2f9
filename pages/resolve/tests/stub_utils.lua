-- Stands in for utils.lua when the generated scripts run under plain Lua: records each call
-- and its arguments (texts hex-encoded, so any byte arrives as it was) as one line of the
-- file named by MORVANE_RECORD.
local record = assert(os.getenv('MORVANE_RECORD'), 'MORVANE_RECORD is not set')

local function hex(s)
  return (s:gsub('.', function(c) return string.format('%02x', c:byte()) end))
end

local function encode(v)
  if type(v) == 'string' then return 'text:' .. hex(v) end
  if type(v) == 'table' then
    local parts = {}
    for i, x in ipairs(v) do parts[i] = type(x) == 'string' and hex(x) or ('?' .. type(x)) end
    return 'list:' .. table.concat(parts, ',')
  end
  return type(v) .. ':' .. tostring(v)
end

local utils = {}
for _, name in ipairs({ 'clearProject', 'import', 'render' }) do
  utils[name] = function(...)
    local args = table.pack(...)
    local parts = { name }
    for i = 1, args.n do parts[#parts + 1] = encode(args[i]) end
    local f = assert(io.open(record, 'a'))
    f:write(table.concat(parts, ' '), '\n')
    f:close()
  end
end
return utils
