-- A small fake of DaVinci Resolve's scripting objects for testing utils.lua: enough state
-- (timelines, clips, bins, settings, render jobs) to check what the helpers do, and a log of
-- every call.
local fake = {}

-- An object of the given kind: its fields, and the kind's methods, each call logged.
local function new(log, kind, fields)
  local o = fields or {}
  o.kind = kind
  return setmetatable(o, {
    __index = function(self, name)
      local method = fake[kind][name]
      if not method then return nil end
      return function(_, ...)
        log[#log + 1] = { kind, name, ... }
        return method(self, ...)
      end
    end,
  })
end

fake.Folder = {
  GetName = function(self) return self.name end,
  GetClipList = function(self) return self.clips end,
  GetSubFolderList = function(self) return self.folders end,
}

fake.Timeline = {
  GetName = function(self) return self.name end,
}

local function remove(list, gone)
  local keep = {}
  for _, v in ipairs(list) do
    local drop = false
    for _, g in ipairs(gone) do if g == v then drop = true end end
    if not drop then keep[#keep + 1] = v end
  end
  for i = #list, 1, -1 do list[i] = nil end
  for i, v in ipairs(keep) do list[i] = v end
end

fake.MediaPool = {
  GetRootFolder = function(self) return self.root end,
  AddSubFolder = function(self, parent, name)
    local f = new(self.log, 'Folder', { name = name, clips = {}, folders = {} })
    parent.folders[#parent.folders + 1] = f
    return f
  end,
  SetCurrentFolder = function(self, folder) self.current = folder return true end,
  DeleteTimelines = function(self, list) remove(self.project.timelines, list) return true end,
  DeleteClips = function(self, list) remove(self.root.clips, list) return true end,
  DeleteFolders = function(self, list) remove(self.root.folders, list) return true end,
  ImportTimelineFromFile = function(self, path, options)
    if self.project.unreadable[path] then return nil end
    local t = new(self.log, 'Timeline', { name = options.timelineName, path = path, options = options, bin = self.current })
    self.project.timelines[#self.project.timelines + 1] = t
    return t
  end,
}

fake.MediaStorage = {
  AddItemListToMediaPool = function(self, paths)
    local items = {}
    for i, p in ipairs(paths) do
      items[i] = { path = p }
      self.pool.current.clips[#self.pool.current.clips + 1] = items[i]
    end
    return items
  end,
}

fake.Project = {
  GetMediaPool = function(self) return self.pool end,
  GetTimelineCount = function(self) return #self.timelines end,
  GetTimelineByIndex = function(self, i) return self.timelines[i] end,
  SetCurrentTimeline = function(self, t) self.currentTimeline = t return true end,
  SetSetting = function(self, name, value)
    if type(value) ~= 'string' then return false end
    self.settings[name] = value
    return true
  end,
  GetRenderFormats = function(self) return self.formats end,
  GetRenderCodecs = function(self, ext) return self.codecs[ext] end,
  SetCurrentRenderFormatAndCodec = function(self, ext, codec)
    local codecs = self.codecs[ext]
    if not codecs then return false end
    for _, name in pairs(codecs) do
      if name == codec then
        self.render = { ext = ext, codec = codec }
        return true
      end
    end
    return false
  end,
  SetRenderSettings = function(self, settings) self.renderSettings = settings return true end,
  AddRenderJob = function(self)
    local id = 'job-' .. (#self.jobs + 1)
    self.jobs[#self.jobs + 1] = {
      id = id,
      timeline = self.currentTimeline:GetName(),
      ext = self.render.ext,
      codec = self.render.codec,
      settings = self.renderSettings,
    }
    return id
  end,
  StartRendering = function(self, ids) self.started = ids return true end,
}

fake.ProjectManager = {
  GetCurrentProject = function(self) return self.project end,
}

fake.Resolve = {
  GetProjectManager = function(self) return self.manager end,
  GetMediaStorage = function(self) return self.storage end,
  OpenPage = function(self, page) self.page = page return true end,
}

--- A Resolve with an open project; `opts.noProject` gives none.
function fake.resolve(opts)
  opts = opts or {}
  local log = {}
  local root = new(log, 'Folder', { name = 'Master', clips = {}, folders = {} })
  local project = new(log, 'Project', {
    timelines = {},
    settings = {},
    jobs = {},
    unreadable = opts.unreadable or {},
    formats = opts.formats or { MP4 = 'mp4', QuickTime = 'mov', AVI = 'avi' },
    codecs = opts.codecs or { mp4 = { ['H.264'] = 'H264', ['H.265'] = 'H265' }, mov = { ['H.264'] = 'H264', ['H.265'] = 'H265' } },
  })
  local pool = new(log, 'MediaPool', { root = root, current = root, project = project, log = log })
  project.pool = pool
  local manager = new(log, 'ProjectManager', { project = (not opts.noProject) and project or nil })
  local storage = new(log, 'MediaStorage', { pool = pool })
  local r = new(log, 'Resolve', { manager = manager, storage = storage })
  return { resolve = r, project = project, pool = pool, root = root, log = log, new = function(kind, f) return new(log, kind, f) end }
end

return fake
