-- Every row of a survey database by what it is, never by id or time: two
-- databases with the same rows print the same text.
SELECT 'binary', path, sha256, format, architecture, size, functions, loops, failure, error, traits
FROM binaries ORDER BY sha256;
SELECT 'file', path, sha256, size, mtime_ns FROM files ORDER BY path;
SELECT 'function', b.sha256, f.name, f.start, f.loops, f.unresolved_jumps, f.bytes_in_no_block
FROM functions f JOIN binaries b ON b.id = f.binary_id ORDER BY 2, 4;
SELECT 'loop', b.sha256, l.number, f.start, l.header, l.blocks, l.instructions, l.entries,
       l.ranges, l.traits
FROM loops l JOIN binaries b ON b.id = l.binary_id JOIN functions f ON f.id = l.function_id
ORDER BY 2, 3;
SELECT 'nest', b.sha256, l.number, n.position, n.depth, n.parent, n.header, n.header_block,
       n.reducible, n.entry_count, n.exit_count, n.blocks, n.instructions, n.entries, n.exits,
       n.traits
FROM nests n JOIN loops l ON l.id = n.loop_id JOIN binaries b ON b.id = l.binary_id
ORDER BY 2, 3, 4;
SELECT 'tag', b.sha256, l.number, n.position, t.tag
FROM tags t JOIN nests n ON n.id = t.nest_id JOIN loops l ON l.id = n.loop_id
JOIN binaries b ON b.id = l.binary_id ORDER BY 2, 3, 4, 5;
