-- utils.lua: the helpers that Morvane's generated scripts call in DaVinci Resolve's console
-- (Workspace > Console, Lua). Shipped beside the application; the pages copy it into the
-- media service's per-run folder, put that folder on the module search path and load it as
-- the module `utils`.
--
--   utils.clearProject()                                   empty the open project
--   utils.import(width, height, fps, mediaPaths, otioPaths)  media and timelines into it
--   utils.render(encoder, format, folder)                  render every timeline into folder
--
-- Only DaVinci Resolve's documented scripting interface is used (Resolve, ProjectManager,
-- Project, MediaStorage, MediaPool, Folder, Timeline).

local utils = {}

local MEDIA_FOLDER = 'media'
local TIMELINE_FOLDER = 'timelines'
-- Render format names of Resolve and their file extensions, for versions whose
-- GetRenderFormats answers nothing useful.
local KNOWN_FORMATS = { MP4 = 'mp4', QuickTime = 'mov' }

local function say(...)
  print('[Morvane] ' .. table.concat({ ... }))
end

-- The Resolve object: predefined in the console, else through the scripting bridges.
local function app()
  local r = rawget(_G, 'resolve')
  if r == nil and type(rawget(_G, 'Resolve')) == 'function' then r = Resolve() end
  local bmd = rawget(_G, 'bmd')
  if r == nil and type(bmd) == 'table' and type(bmd.scriptapp) == 'function' then r = bmd.scriptapp('Resolve') end
  if r == nil then error('DaVinci Resolve is not reachable: run this script in its console', 0) end
  return r
end

local function currentProject()
  local manager = app():GetProjectManager()
  local project = manager and manager:GetCurrentProject()
  if not project then error('no project is open in DaVinci Resolve: create one first', 0) end
  return project
end

-- The values of a list as Resolve hands it to Lua (a table indexed 1..n, or keyed otherwise).
local function values(list)
  local out = {}
  if type(list) ~= 'table' then return out end
  for _, v in pairs(list) do out[#out + 1] = v end
  return out
end

local function baseName(path)
  local name = (tostring(path):match('([^/\\]+)$') or tostring(path)):gsub('%.[^.]*$', '')
  return name
end

local function subFolder(pool, parent, name)
  for _, f in ipairs(values(parent:GetSubFolderList())) do
    if f:GetName() == name then return f end
  end
  return pool:AddSubFolder(parent, name) or parent
end

--- Deletes every timeline, clip and bin of the open project.
function utils.clearProject()
  local project = currentProject()
  local pool = project:GetMediaPool()
  local timelines = {}
  for i = 1, project:GetTimelineCount() do
    local t = project:GetTimelineByIndex(i)
    if t then timelines[#timelines + 1] = t end
  end
  if #timelines > 0 then pool:DeleteTimelines(timelines) end
  local root = pool:GetRootFolder()
  local clips = values(root:GetClipList())
  if #clips > 0 then pool:DeleteClips(clips) end
  local folders = values(root:GetSubFolderList())
  if #folders > 0 then pool:DeleteFolders(folders) end
  pool:SetCurrentFolder(root)
  say('project cleared')
  return true
end

--- Sets the timeline size and frame rate (texts), imports the media files into the bin
--- "media" and each timeline file into the bin "timelines", named after its file.
--- Answers the number of timelines imported and the list of files that failed.
function utils.import(width, height, fps, mediaPaths, otioPaths)
  local project = currentProject()
  for _, setting in ipairs({
    { 'timelineResolutionWidth', width },
    { 'timelineResolutionHeight', height },
    { 'timelineFrameRate', fps },
    { 'timelinePlaybackFrameRate', fps },
  }) do
    if not project:SetSetting(setting[1], tostring(setting[2])) then
      say('could not set ', setting[1], ' to ', tostring(setting[2]))
    end
  end

  local pool = project:GetMediaPool()
  local root = pool:GetRootFolder()
  local mediaBin = subFolder(pool, root, MEDIA_FOLDER)
  pool:SetCurrentFolder(mediaBin)
  local paths = values(mediaPaths)
  if #paths > 0 then
    local items = values(app():GetMediaStorage():AddItemListToMediaPool(paths))
    say(tostring(#items), ' of ', tostring(#paths), ' media files imported')
  end

  local timelineBin = subFolder(pool, root, TIMELINE_FOLDER)
  pool:SetCurrentFolder(timelineBin)
  local imported, failed = {}, {}
  for _, path in ipairs(values(otioPaths)) do
    local timeline = pool:ImportTimelineFromFile(path, {
      timelineName = baseName(path),
      importSourceClips = false,
      sourceClipsFolders = { mediaBin },
    })
    if timeline then
      imported[#imported + 1] = timeline
    else
      failed[#failed + 1] = path
      say('could not import the timeline ', path)
    end
  end
  if imported[1] then project:SetCurrentTimeline(imported[1]) end
  say(tostring(#imported), ' timelines imported')
  return #imported, failed
end

local function renderExtension(project, format)
  local formats = project:GetRenderFormats()
  if type(formats) == 'table' and formats[format] then return formats[format] end
  return KNOWN_FORMATS[format] or format
end

-- Sets the render format and codec; a codec only offered under a vendor's name
-- ("H264_NVIDIA", …) is taken when the plain one is refused.
local function setFormatAndCodec(project, extension, encoder)
  if project:SetCurrentRenderFormatAndCodec(extension, encoder) then return true end
  local codecs = project:GetRenderCodecs(extension)
  if type(codecs) == 'table' then
    local names = {}
    for _, name in pairs(codecs) do names[#names + 1] = tostring(name) end
    table.sort(names)
    for _, name in ipairs(names) do
      if name:sub(1, #encoder) == encoder and project:SetCurrentRenderFormatAndCodec(extension, name) then return true end
    end
  end
  return false
end

--- Queues one render job per timeline of the project (whole timeline, named after it) into
--- `folder` with the given codec ("H264", "H265") and format ("MP4", "QuickTime"), then
--- starts rendering on the Deliver page. Answers the number of jobs.
function utils.render(encoder, format, folder)
  local project = currentProject()
  local extension = renderExtension(project, format)
  local jobs = {}
  for i = 1, project:GetTimelineCount() do
    local timeline = project:GetTimelineByIndex(i)
    project:SetCurrentTimeline(timeline)
    if not setFormatAndCodec(project, extension, encoder) then
      error('DaVinci Resolve cannot render ' .. tostring(format) .. ' with ' .. tostring(encoder), 0)
    end
    project:SetRenderSettings({
      SelectAllFrames = true,
      TargetDir = folder,
      CustomName = timeline:GetName(),
    })
    local job = project:AddRenderJob()
    if job then jobs[#jobs + 1] = job else say('could not queue ', timeline:GetName()) end
  end
  if #jobs == 0 then error('nothing to render: the project has no timeline', 0) end
  app():OpenPage('deliver')
  project:StartRendering(jobs)
  say(tostring(#jobs), ' render jobs started into ', folder)
  return #jobs
end

return utils
