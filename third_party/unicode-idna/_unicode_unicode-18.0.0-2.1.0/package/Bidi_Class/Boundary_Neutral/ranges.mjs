import decodeRanges from '../../decode-ranges.mjs';

export default decodeRanges('AIENhiFAZMAxdfAwf7ChRFDF4N1ffkOAjvIEB4LyfDxTOHy6CB4P_9B4P_9B4P_9B4P_9B4P_9B4P_9B4P_9B4P_9B4P_9B4P_9B4P_9B4P_9kBjvw4P4O_9B4P_9B4P_9B');
