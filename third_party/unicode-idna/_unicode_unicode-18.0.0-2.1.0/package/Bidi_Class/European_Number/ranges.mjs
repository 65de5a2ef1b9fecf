import decodeRanges from '../../decode-ranges.mjs';

export default decodeRanges('gwJh3BEAwY1Jxl1ACFFJv9T4NpzJvGa4MnzJwrTgxxj_KwrkJ');
