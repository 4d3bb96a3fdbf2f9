-- Tests of the shipped utils.lua against a fake of DaVinci Resolve's scripting objects.
--   lua5.4 utils_test.lua <path of utils.lua>
local here = arg[0]:match('^(.*)/[^/]*$') or '.'
package.path = here .. '/?.lua;' .. package.path
local fake = require('fake_resolve')
local utilsPath = assert(arg[1], 'usage: utils_test.lua <utils.lua>')

local failures, count = 0, 0
local function test(name, body)
  count = count + 1
  _G.resolve = nil
  local ok, err = pcall(body)
  if ok then
    print('ok   ' .. name)
  else
    failures = failures + 1
    print('FAIL ' .. name .. ': ' .. tostring(err))
  end
end

local function eq(got, want, what)
  if got ~= want then error((what or 'value') .. ': expected ' .. tostring(want) .. ', got ' .. tostring(got), 2) end
end

-- A fresh module for every test, bound to a fresh fake Resolve.
local function setup(opts)
  local f = fake.resolve(opts)
  _G.resolve = f.resolve
  local utils = dofile(utilsPath)
  return utils, f
end

local function quietly(fn, ...)
  local saved = print
  print = function() end
  local results = table.pack(pcall(fn, ...))
  print = saved
  if not results[1] then error(results[2], 0) end
  return table.unpack(results, 2, results.n)
end

test('clearProject deletes every timeline, clip and bin', function()
  local utils, f = setup()
  for i = 1, 2 do f.project.timelines[i] = f.new('Timeline', { name = 'old' .. i }) end
  for i = 1, 3 do f.root.clips[i] = { path = '/old/' .. i } end
  f.root.folders[1] = f.new('Folder', { name = 'bin', clips = {}, folders = {} })
  eq(quietly(utils.clearProject), true)
  eq(#f.project.timelines, 0, 'timelines')
  eq(#f.root.clips, 0, 'clips')
  eq(#f.root.folders, 0, 'bins')
  eq(f.pool.current, f.root, 'current bin')
end)

test('clearProject on an empty project changes nothing and calls no delete', function()
  local utils, f = setup()
  quietly(utils.clearProject)
  for _, call in ipairs(f.log) do
    if call[2]:match('^Delete') then error('unexpected ' .. call[2]) end
  end
end)

test('import sets the timeline format as texts, imports media into "media" and timelines into "timelines"', function()
  local utils, f = setup()
  local media = { "/v/it's here.mp4", '/v/a\\b.mp4', '/d/配音.m4a' }
  local otio = { '/out/章节混剪_3月7日9时5分/1.otio', '/out/章节混剪_3月7日9时5分/3.otio' }
  local n, failed = quietly(utils.import, '1440', '2560', '60', media, otio)
  eq(n, 2, 'imported')
  eq(#failed, 0, 'failed')
  eq(f.project.settings.timelineResolutionWidth, '1440')
  eq(f.project.settings.timelineResolutionHeight, '2560')
  eq(f.project.settings.timelineFrameRate, '60')
  eq(f.project.settings.timelinePlaybackFrameRate, '60')
  local mediaBin, timelineBin = f.root.folders[1], f.root.folders[2]
  eq(mediaBin:GetName(), 'media')
  eq(timelineBin:GetName(), 'timelines')
  eq(#mediaBin.clips, 3, 'media clips')
  eq(mediaBin.clips[1].path, media[1])
  eq(mediaBin.clips[2].path, media[2])
  local t = f.project.timelines
  eq(t[1].name, '1')
  eq(t[2].name, '3')
  eq(t[1].path, otio[1])
  eq(t[1].options.importSourceClips, false)
  eq(t[1].options.sourceClipsFolders[1], mediaBin)
  eq(t[1].bin, timelineBin)
  eq(f.project.currentTimeline, t[1], 'current timeline')
end)

test('import goes on after a timeline that cannot be read and reports it', function()
  local utils, f = setup({ unreadable = { ['/out/2.otio'] = true } })
  local n, failed = quietly(utils.import, '1920', '1080', '30', {}, { '/out/1.otio', '/out/2.otio', '/out/3.otio' })
  eq(n, 2)
  eq(#failed, 1)
  eq(failed[1], '/out/2.otio')
  eq(#f.project.timelines, 2)
end)

test('import reuses bins of an earlier import', function()
  local utils, f = setup()
  quietly(utils.import, '1920', '1080', '30', { '/a.mp4' }, { '/o/1.otio' })
  quietly(utils.import, '1920', '1080', '30', { '/b.mp4' }, { '/o/2.otio' })
  eq(#f.root.folders, 2, 'bins')
  eq(#f.root.folders[1].clips, 2, 'media clips')
end)

test('render queues one whole-timeline job per timeline into the folder and starts them on Deliver', function()
  local utils, f = setup()
  quietly(utils.import, '1080', '1920', '60', {}, { '/o/1.otio', '/o/2.otio' })
  local folder = "/exports/it's \\ odd\nname"
  eq(quietly(utils.render, 'H265', 'QuickTime', folder), 2)
  local jobs = f.project.jobs
  eq(#jobs, 2)
  eq(jobs[1].timeline, '1')
  eq(jobs[2].timeline, '2')
  eq(jobs[1].ext, 'mov')
  eq(jobs[1].codec, 'H265')
  eq(jobs[1].settings.TargetDir, folder)
  eq(jobs[1].settings.SelectAllFrames, true)
  eq(jobs[2].settings.CustomName, '2')
  eq(f.resolve.page, 'deliver')
  eq(f.project.started[1], 'job-1')
  eq(f.project.started[2], 'job-2')
end)

test('render takes a vendor codec when the plain one is not offered', function()
  local utils, f = setup({ codecs = { mp4 = { ['H.264 NVIDIA'] = 'H264_NVIDIA' } } })
  quietly(utils.import, '1080', '1920', '60', {}, { '/o/1.otio' })
  quietly(utils.render, 'H264', 'MP4', '/out')
  eq(f.project.jobs[1].codec, 'H264_NVIDIA')
  eq(f.project.jobs[1].ext, 'mp4')
end)

test('render falls back to the known extension when Resolve lists no formats', function()
  local utils, f = setup({ formats = {} })
  quietly(utils.import, '1080', '1920', '60', {}, { '/o/1.otio' })
  quietly(utils.render, 'H264', 'MP4', '/out')
  eq(f.project.jobs[1].ext, 'mp4')
end)

test('render fails clearly for a codec Resolve does not have, and without timelines', function()
  local utils = setup({ codecs = { mp4 = { ['H.264'] = 'H264' } } })
  quietly(utils.import, '1080', '1920', '60', {}, { '/o/1.otio' })
  local ok, err = pcall(quietly, utils.render, 'H265', 'MP4', '/out')
  eq(ok, false)
  assert(tostring(err):find('cannot render MP4 with H265', 1, true), err)
  local empty = setup()
  ok, err = pcall(quietly, empty.render, 'H264', 'MP4', '/out')
  eq(ok, false)
  assert(tostring(err):find('no timeline', 1, true), err)
end)

test('without an open project every helper fails with a message', function()
  local utils = setup({ noProject = true })
  local ok, err = pcall(utils.clearProject)
  eq(ok, false)
  assert(tostring(err):find('no project is open', 1, true), err)
end)

test('outside Resolve the helpers say so', function()
  local utils = dofile(utilsPath)
  _G.resolve = nil
  local ok, err = pcall(utils.clearProject)
  eq(ok, false)
  assert(tostring(err):find('not reachable', 1, true), err)
end)

print(string.format('%d of %d passed', count - failures, count))
if failures > 0 then os.exit(1) end
